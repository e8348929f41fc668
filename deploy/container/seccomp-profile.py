#!/usr/bin/env python3
"""Writes the container's seccomp profile (deploy/container/seccomp.json) from docker's default one.

Usage: seccomp-profile.py <docker's default.json> > seccomp.json

docker's default profile (profiles/seccomp/default.json in docker's sources; Debian ships it in
golang-github-docker-docker-dev) lets a process without CAP_SYS_ADMIN call clone only without
namespace flags, and never unshare; chroot only when the container holds CAP_SYS_CHROOT. Chromium's
sandbox, run by a user that is not root, starts its helper processes in new user, PID and network
namespaces (clone or unshare with CLONE_NEWUSER and friends) and then chroots them into an empty
directory, with the capabilities it holds inside its own user namespace. This script allows exactly
those three calls, whatever their flags and whatever capabilities the container holds, and leaves
every other rule as docker has it (clone3 included: it still fails with ENOSYS, and the C library
falls back to clone). The kernel still decides what a namespace may do: without a user namespace
of its own a process gets no capability from these rules.
"""
import json
import sys

ADDED = ["chroot", "clone", "unshare"]


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as f:
        profile = json.load(f)
    kept = []
    for rule in profile["syscalls"]:
        # The conditional clone rules (namespace flags masked out) give way to the plain one below.
        if rule["names"] == ["clone"] and rule.get("args"):
            continue
        kept.append(rule)
    kept.append({
        "names": ADDED,
        "action": "SCMP_ACT_ALLOW",
        "args": [],
        "comment": "Chromium's sandbox: helper processes in new user, PID and network namespaces "
                   "(clone, unshare), then chrooted into an empty directory",
        "includes": {},
        "excludes": {},
    })
    profile["syscalls"] = kept
    json.dump(profile, sys.stdout, indent="\t")
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
