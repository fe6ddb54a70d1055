#!/usr/bin/env bash
# Small Windows executables with a version resource, linked by the mingw
# binutils, for the installer version reader's tests.
# Usage: make_pe_fixtures.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '.globl _start\n.text\n_start:\n ret\n' > start.s
x86_64-w64-mingw32-as start.s -o start.o

versioned() {  # name a,b,c,d
  cat > "$1.rc" <<RC
1 ICON "icon.ico"
1 VERSIONINFO
FILEVERSION $2
PRODUCTVERSION 9,9,9,9
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "FileVersion", "$2"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
}
# A one-pixel icon so the version is not the only resource type.
printf '\x00\x00\x01\x00\x01\x00\x01\x01\x00\x00\x01\x00\x20\x00\x30\x00\x00\x00\x16\x00\x00\x00' > icon.ico
printf '\x28\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01\x00\x20\x00\x00\x00\x00\x00' >> icon.ico
head -c 28 /dev/zero >> icon.ico
versioned v1_2_3_4 1,2,3,4
versioned v1_1_9 1,1,9,0
versioned v2_0_0 2,0,0,7
printf '1 RCDATA\nBEGIN\n  "no version here"\nEND\n' > noversion.rc
for n in v1_2_3_4 v1_1_9 v2_0_0 noversion; do
  x86_64-w64-mingw32-windres --preprocessor=cat "$n.rc" -O coff -o "$n.res.o"
  x86_64-w64-mingw32-ld -e _start -o "$out/$n.exe" start.o "$n.res.o"
done
