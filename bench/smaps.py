"""Resident memory of a process as RSS, PSS and USS in kB, from /proc/<pid>/smaps_rollup.

USS is the process's private pages (clean and dirty): what it alone costs the machine.
"""


def memory(pid):
    out = {"rss": 0, "pss": 0, "uss": 0}
    if pid <= 0:
        return out
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            fields = rest.split()
            if not fields or not fields[0].isdigit():
                continue
            n = int(fields[0])
            if key == "Rss":
                out["rss"] += n
            elif key == "Pss":
                out["pss"] += n
            elif key in ("Private_Clean", "Private_Dirty"):
                out["uss"] += n
    return out
