# Every third-party library, found once; modules link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(CBOR REQUIRED IMPORTED_TARGET libcbor)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
if(QUORVY_SANITIZE)
  # The web engine's flags export every symbol of the program that links it.
  # No test program needs that, and each carried over 20 MB of symbol names.
  get_target_property(webkit_link_options PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
  list(REMOVE_ITEM webkit_link_options "-Wl,--export-dynamic")
  set_property(TARGET PkgConfig::WEBKIT PROPERTY INTERFACE_LINK_OPTIONS ${webkit_link_options})
endif()
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(LIBMARIADB REQUIRED IMPORTED_TARGET libmariadb)

# SQLCipher is built by scripts/setup into a versioned prefix.
set(QUORVY_SQLCIPHER_PREFIX "/opt/quorvy-deps/sqlcipher-4.6.1" CACHE PATH "SQLCipher prefix")
if(EXISTS "${QUORVY_SQLCIPHER_PREFIX}/lib/libsqlcipher.a")
  add_library(sqlcipher STATIC IMPORTED GLOBAL)
  set_target_properties(sqlcipher PROPERTIES
    IMPORTED_LOCATION "${QUORVY_SQLCIPHER_PREFIX}/lib/libsqlcipher.a"
    INTERFACE_INCLUDE_DIRECTORIES "${QUORVY_SQLCIPHER_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS "SQLITE_HAS_CODEC"
    INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;Threads::Threads;${CMAKE_DL_LIBS};m")
  set(QUORVY_SQLCIPHER_SHELL "${QUORVY_SQLCIPHER_PREFIX}/bin/sqlcipher")
else()
  message(WARNING "SQLCipher 4.6.1 not found under ${QUORVY_SQLCIPHER_PREFIX}: run scripts/setup")
endif()

# gRPC and protobuf; protoc and the gRPC plug-in generate the reflection
# messages and the test peers' services.
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++ protobuf)
find_program(QUORVY_PROTOC protoc REQUIRED)
find_program(QUORVY_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
set(QUORVY_PROTOBUF_INCLUDE /usr/include CACHE PATH "Folder holding google/protobuf/*.proto")
find_library(QUORVY_LIBPROTOC protoc REQUIRED)

# The release programs take the libraries that only our modules use (gRPC,
# protobuf, absl, re2, c-ares) from their static archives. Every shared library
# of the program lengthens the scope that the loader searches for each symbol
# of each library it loads later (the web engine's, the GL driver's), and these
# 32 added a tenth to the start-up's CPU. Builds with tests or fuzz targets
# keep the shared ones by default: each of their many programs would carry its
# own copy.
if(QUORVY_TESTS OR QUORVY_FUZZ OR QUORVY_SANITIZE)
  set(static_default OFF)
else()
  set(static_default ON)
endif()
option(QUORVY_STATIC_MODULE_LIBS "Link gRPC, protobuf, absl, re2 and c-ares statically" ${static_default})
if(QUORVY_STATIC_MODULE_LIBS)
  # Points an imported pkg-config target at the static archives of those of
  # its libraries (pkg-config's --static list) that only our modules call; the
  # rest (OpenSSL, which libcurl shares, zlib, the C library's parts) stay
  # shared, so each exists once. The web engine's AV1 decoder loads a few of
  # the shared absl libraries of the same release: the program exports its
  # symbols, so those calls end in the program's copy too.
  function(quorvy_prefer_static target prefix)
    set(libs)
    foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
      if(name MATCHES "^(grpc\\+\\+|grpc|gpr|upb|address_sorting|cares|re2|protobuf|absl_.*)$")
        find_library(QUORVY_STATIC_${name} NAMES lib${name}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS} REQUIRED)
        list(APPEND libs ${QUORVY_STATIC_${name}})
      else()
        list(APPEND libs ${name})
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${libs} Threads::Threads)
  endfunction()
  quorvy_prefer_static(PkgConfig::GRPCPP GRPCPP)
  quorvy_prefer_static(PkgConfig::RE2 RE2)
  find_library(QUORVY_STATIC_protoc NAMES libprotoc.a REQUIRED)
  set(QUORVY_LIBPROTOC ${QUORVY_STATIC_protoc})
  # The test peers' server reflection, which would bring the shared gRPC back.
  find_library(QUORVY_STATIC_grpc++_reflection NAMES libgrpc++_reflection.a REQUIRED)
  add_library(grpc++_reflection STATIC IMPORTED GLOBAL)
  set_target_properties(grpc++_reflection PROPERTIES IMPORTED_LOCATION ${QUORVY_STATIC_grpc++_reflection}
    INTERFACE_LINK_LIBRARIES PkgConfig::GRPCPP)
endif()

# Drive thumbnails: PNG and JPEG keep their grey and 16-bit forms through
# libpng and libjpeg-turbo; EXIF orientation through libexif; GIF, WebP and
# BMP through gdk-pixbuf.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBEXIF REQUIRED IMPORTED_TARGET libexif)
pkg_check_modules(THUMB_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
