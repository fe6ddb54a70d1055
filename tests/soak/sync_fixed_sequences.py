#!/usr/bin/python3
"""Fixed sequences of edits and faults on two devices against the stand-in sync service, each the smallest
one that lost a later write in the long soak. Same devices (soak-device processes) and service as the soak.

Usage: sync_fixed_sequences.py --device PATH [NAME...]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sync_two_devices import Device, Failure, Service  # noqa: E402

SCOPE = "personal:u1"


class Run:
    def __init__(self, exe):
        self.work = tempfile.mkdtemp(prefix="quorvy-fixed-")
        self.service = Service(os.environ.get("QUORVY_SOURCE_DIR", "."), self.work)
        for n in ("a", "b"):
            self.service.control("POST", "token", {"token": "tok-" + n, "user_id": "u1"})
        self.a = Device("a", exe, self.service, self.work)
        self.b = Device("b", exe, self.service, self.work)

    def close(self, keep):
        for d in (self.a, self.b):
            d.stop()
        self.service.stop()
        if keep:
            print("device folders kept in " + self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    @staticmethod
    def ok(dev, name, **args):
        a = dev.cmd(name, **args)
        if not a["ok"]:
            raise Failure("%s %s: %s" % (dev.name, name, json.dumps(a.get("error"))))
        return a.get("value")

    def write(self, dev, rid, text, sort_key="a1"):
        # Two writes in the same millisecond would tie; the sequences need their order.
        time.sleep(0.005)
        self.ok(dev, "extension_records_upsert", workspaceId=SCOPE, extensionId="notes",
                record={"id": rid, "record_type": "note", "parent_id": None, "sort_key": sort_key,
                        "data": {"text": text}})

    @staticmethod
    def cycle(dev):
        a = dev.call({"cycle": SCOPE, "team": None})
        if not a["ok"]:
            raise Failure("%s cycle: %s" % (dev.name, a["error"]))

    def settle(self):
        for _ in range(3):
            self.cycle(self.a)
            self.cycle(self.b)

    def row(self, dev, rid):
        a = dev.call({"query": "SELECT deleted || ' ' || data FROM extension_documents WHERE id = ?1", "arg": rid})
        rows = a.get("value") or []
        if not rows:
            return None
        deleted, data = rows[0].split(" ", 1)
        data = json.loads(data)
        data.pop("id", None)
        return None if deleted == "1" else data

    def service_row(self, rid):
        for e in self.service.control("GET", "state?scope=" + SCOPE).get("entities") or []:
            if e["entity_id"] == rid and not e.get("deleted"):
                return {k: v for k, v in e["data"].items() if k not in ("extension_id", "record_type", "sort_key",
                                                                         "parent_uid", "id")}
        return None

    def expect(self, rid, want):
        got = {"a": self.row(self.a, rid), "b": self.row(self.b, rid), "service": self.service_row(rid)}
        if any(v != want for v in got.values()):
            raise Failure("%s: want %s everywhere, got %s" % (rid, json.dumps(want), json.dumps(got, sort_keys=True)))


def move_out_and_back_over_an_unseen_write(run):
    """Device b writes; device a, which has not pulled it, moves the record to the device (deleting the cloud's
    copy) and back (writing its own copy as of then): a's copy is the later write and wins."""
    run.write(run.a, "p-x1", "a1")
    run.settle()
    run.write(run.b, "p-x1", "b2")
    run.cycle(run.b)
    run.ok(run.a, "records_move_to_device", userId="u1", extensionId="notes", rootId="p-x1")
    moved = run.ok(run.a, "records_move_to_cloud", userId="u1", extensionId="notes", rootId="p-x1")
    if moved != {"moved": 1}:
        raise Failure("move to the cloud answered %s" % json.dumps(moved))
    run.settle()
    run.expect("p-x1", {"text": "a1"})


def move_back_answer_lost_then_the_delete_went_out(run):
    """As above, but the move back's answer is lost after the service applied it, the move's delete goes out
    in a cycle, and the move back is repeated: the same outcome as without the faults."""
    run.write(run.a, "p-x4", "a1")
    run.settle()
    run.write(run.b, "p-x4", "b2")
    run.cycle(run.b)
    run.ok(run.a, "records_move_to_device", userId="u1", extensionId="notes", rootId="p-x4")
    run.service.control("POST", "faults", {"faults": [{"match": {"route": "push"}, "drop": True, "apply": True}]})
    lost = run.a.cmd("records_move_to_cloud", userId="u1", extensionId="notes", rootId="p-x4")
    if lost.get("ok") or lost.get("error") != "offline":
        raise Failure("move with a lost answer answered %s" % json.dumps(lost))
    run.cycle(run.a)
    moved = run.ok(run.a, "records_move_to_cloud", userId="u1", extensionId="notes", rootId="p-x4")
    if moved != {"moved": 1}:
        raise Failure("move to the cloud answered %s" % json.dumps(moved))
    run.settle()
    run.expect("p-x4", {"text": "a1"})


def move_back_after_the_moves_delete_went_out(run):
    """The move's delete reaches the service before the move back (a kill between the two, then a cycle):
    the record is created again and both devices hold it."""
    run.write(run.a, "p-x2", "a1")
    run.settle()
    run.ok(run.a, "records_move_to_device", userId="u1", extensionId="notes", rootId="p-x2")
    run.cycle(run.a)
    run.cycle(run.b)
    moved = run.ok(run.a, "records_move_to_cloud", userId="u1", extensionId="notes", rootId="p-x2")
    if moved != {"moved": 1}:
        raise Failure("move to the cloud answered %s" % json.dumps(moved))
    run.settle()
    run.expect("p-x2", {"text": "a1"})


def refused_write_with_a_later_write_queued(run):
    """a's write is refused (b deleted the record later) while a's next write of it waits behind it in the same
    push. That next write went out on a version the service never gave, so it passed as no conflict, and its
    clean ack told a that its row, still holding the refused text, equalled the service's."""
    run.write(run.a, "p-x3", "a1")
    run.settle()
    run.write(run.a, "p-x3", "a2")
    time.sleep(0.005)
    run.ok(run.b, "extension_records_delete", workspaceId=SCOPE, extensionId="notes", recordId="p-x3")
    run.cycle(run.b)
    run.write(run.a, "p-x3", "a2", sort_key="a5")
    run.settle()
    rows = {"a": run.row(run.a, "p-x3"), "b": run.row(run.b, "p-x3"), "service": run.service_row("p-x3")}
    if len({json.dumps(v, sort_keys=True) for v in rows.values()}) != 1:
        raise Failure("p-x3 differs: %s" % json.dumps(rows, sort_keys=True))


SEQUENCES = [move_out_and_back_over_an_unseen_write, move_back_answer_lost_then_the_delete_went_out,
             move_back_after_the_moves_delete_went_out,
             refused_write_with_a_later_write_queued]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--device", required=True)
    p.add_argument("--keep", action="store_true", help="keep the devices' folders")
    p.add_argument("names", nargs="*")
    args = p.parse_args()
    failed = 0
    for seq in SEQUENCES:
        if args.names and seq.__name__ not in args.names:
            continue
        run = Run(args.device)
        ok = False
        try:
            seq(run)
            ok = True
            print("ok     " + seq.__name__, flush=True)
        except Failure as e:
            failed += 1
            print("FAILED %s: %s" % (seq.__name__, e), flush=True)
        finally:
            run.close(args.keep or not ok)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
