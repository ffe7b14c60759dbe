#!/usr/bin/python3
"""Writes the large host of the health-log daemon's scenarios: a profile
folder whose lines the default profile lacks it takes from there.

    joxdvlarge.py OUT [--processors N] [--modules N] [--processes N] [--volumes N]

Defaults: 1024 physical CPUs, 500 modules, 4000 processes, 64 volumes. The
files follow the real commands' layouts (the default profile's):
- "localcli hardware cpu list": N "CPU:n" blocks;
- esxtop's batch sample: a heading and one data line of eight counters per
  PCPU and their _Total (some 100 KB of data for 1024 PCPUs); PCPU n's
  "% Processor Time" is (n mod 100) + 0.49, its "% Util Time"
  (99 - n mod 100) + 0.5, so whole percentages round to n mod 100 and
  100 - n mod 100;
- "ps -Ccu": one world per line, named "world<n>", every 500th
  "zav-helper<n>";
- "localcli system module list": nmlx5_core (the default profile's get)
  then mod001, mod002, ...; each modNNN's get names the module file
  /usr/lib/vmware/vmkmod/modNNN and the version 1.0.NNN;
- "localcli storage filesystem list": volume i (from 0) "ds<i>", UUID
  VOLUME_UUID % i, (i + 1) TiB; "df -u": volume i (3 i mod 101) % used.
"""

import argparse
import json
import os

DEFAULT = os.path.join(os.path.dirname(os.path.realpath(__file__)), "hosts", "default")
VOLUME_UUID = "64a0%04x-1f2e3d4c-5b6a-0a0b0c0d%04x"
TIB = 1 << 40
COUNTERS = ["% Processor Time", "% Util Time", "% Core Util Time", "% Idle Time",
            "% C0 Residency", "% C1 Residency", "% Ready Time", "% Halt Time"]


def cell_value(counter, n):
    if counter == 0:
        return "%.6f" % (n % 100 + 0.49)
    if counter == 1:
        return "%.6f" % (99 - n % 100 + 0.5)
    return "%.6f" % ((n * (counter + 3)) % 97 + 0.123456)


def esxtop(processors):
    head = ['"(PDH-CSV 4.0) (UTC)(0)"', '"\\\\esxihost\\Memory\\Memory Overcommit (1 Minute Avg)"']
    data = ['"12/26/2026 16:00:00"', '"0.00"']
    for counter, name in enumerate(COUNTERS):
        for n in list(range(processors)) + ["_Total"]:
            head.append('"\\\\esxihost\\Physical Cpu(%s)\\%s"' % (n, name))
            data.append('"%s"' % (cell_value(counter, n) if n != "_Total" else "50.000000"))
    return ",".join(head) + "\n" + ",".join(data) + "\n"


def cpu_list(processors):
    return "".join("CPU:%d\n   Id: %d\n   Package Id: %d\n   Brand: AuthenticAMD\n\n"
                   % (n, n, n // 64) for n in range(processors))


def ps_listing(processes):
    lines = ["WID      CID      WorldName                      User      Command"]
    for n in range(processes):
        name = "zav-helper%d" % n if n % 500 == 0 else "world%d" % n
        lines.append("%-8d %-8d %-30s root      /bin/world%d" % (100000 + n, 90000 + n, name, n))
    return "\n".join(lines) + "\n"


def module_names(modules):
    return ["nmlx5_core"] + ["mod%03d" % n for n in range(1, modules)]


def module_get(name):
    return ("   Module: %s\n   Module File: /usr/lib/vmware/vmkmod/%s\n   License: VMware\n"
            "   Version: 1.0.%s\n   Signed Status: Unsigned\n   Signature Issuer:\n"
            "   Provided Namespaces:\n   Required Namespaces:\n" % (name, name, name[3:]))


def fs_list(volumes):
    lines = ["Mount Point" + " " * 40 + "Volume Name" + " " * 33 + "UUID" + " " * 33
             + "Mounted  Type              Size            Free",
             "  ".join("-" * n for n in (49, 42, 35, 7, 6, 14, 14))]
    for i in range(volumes):
        uuid = VOLUME_UUID % (i, i)
        size = (i + 1) * TIB
        lines.append("%-49s  %-42s  %-35s  %7s  %-6s  %14d  %14d"
                     % ("/vmfs/volumes/" + uuid, "ds%d" % i, uuid, "true", "VMFS-6", size,
                        size // 2))
    return "\n".join(lines) + "\n"


def df_u(volumes):
    lines = ["Filesystem           Bytes          Used     Available Use% Mounted on"]
    for i in range(volumes):
        size = (i + 1) * TIB
        pct = 3 * i % 101
        used = size * pct // 100
        lines.append("VMFS-6 %16d %16d %16d %3d%% /vmfs/volumes/%s"
                     % (size, used, size - used, pct, VOLUME_UUID % (i, i)))
    return "\n".join(lines) + "\n"


def build(out, processors=1024, modules=500, processes=4000, volumes=64):
    os.makedirs(out, exist_ok=True)
    files = {
        "cpu-list.txt": cpu_list(processors),
        "esxtop.csv": esxtop(processors),
        "ps-cCu.txt": ps_listing(processes),
        "module-list.txt": "Name                           Is Loaded  Is Enabled\n"
                           "-----------------------------  ---------  ----------\n"
                           + "".join("%-30s      true        true\n" % m
                                     for m in module_names(modules)),
        "fs-list.txt": fs_list(volumes),
        "df-u.txt": df_u(volumes),
    }
    commands = {
        "base": DEFAULT,
        "localcli hardware cpu list": {"stdout": "cpu-list.txt"},
        "esxtop -c /opt/zavdv/data/esxtoprc -b -n 1": {"stdout": "esxtop.csv"},
        "ps -Ccu": {"stdout": "ps-cCu.txt"},
        "localcli system module list": {"stdout": "module-list.txt"},
        "localcli storage filesystem list": {"stdout": "fs-list.txt"},
        "df -u": {"stdout": "df-u.txt"},
    }
    for name in module_names(modules)[1:]:
        files["module-get-%s.txt" % name] = module_get(name)
        commands["localcli system module get -m %s" % name] = {
            "stdout": "module-get-%s.txt" % name}
    for name, text in files.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(text)
    with open(os.path.join(out, "commands.json"), "w") as f:
        json.dump(commands, f, indent=1)
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--processors", type=int, default=1024)
    p.add_argument("--modules", type=int, default=500)
    p.add_argument("--processes", type=int, default=4000)
    p.add_argument("--volumes", type=int, default=64)
    a = p.parse_args()
    build(a.out, a.processors, a.modules, a.processes, a.volumes)


if __name__ == "__main__":
    main()
