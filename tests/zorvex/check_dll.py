"""Checks with objdump that LIBZORVEX.dll exports exactly its eight ordinals and no names,
needs no MinGW runtime DLLs, and that a program linking it imports by ordinal only."""
import re
import subprocess
import sys

ORDINALS = {1, 4, 21, 22, 23, 24, 34, 35}
MINGW_RUNTIME = {"libgcc_s_seh-1.dll", "libstdc++-6.dll", "libwinpthread-1.dll"}


def dump(objdump, path):
    return subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout


def section(text, start):
    """The lines after the first line containing start, up to the next blank line."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if start in line:
            out = []
            for rest in lines[i + 1:]:
                if not rest.strip():
                    break
                out.append(rest)
            return out
    return None


def main():
    objdump, dll, client = sys.argv[1:4]
    problems = []
    text = dump(objdump, dll)

    names = re.search(r"\[Name Pointer/Ordinal\] Table\s+([0-9a-fA-F]+)", text)
    if not names or int(names.group(1), 16) != 0:
        problems.append("the DLL has a name table: %s" % (names.group(0) if names else "not found"))
    exported = {int(m.group(1)) for m in re.finditer(r"\+base\[\s*(\d+)\]", text)}
    if exported != ORDINALS:
        problems.append("exported ordinals %s, expected %s" % (sorted(exported), sorted(ORDINALS)))
    named = section(text, "[Ordinal/Name Pointer] Table")
    if named:
        problems.append("exported names: %s" % "; ".join(line.strip() for line in named))
    imported_dlls = set(re.findall(r"DLL Name: (\S+)", text))
    runtime = {d for d in imported_dlls if d.lower() in MINGW_RUNTIME}
    if runtime:
        problems.append("the DLL needs MinGW runtime DLLs: %s" % sorted(runtime))

    rows = section(dump(objdump, client), "DLL Name: LIBZORVEX.dll")
    if rows is None:
        problems.append("the program does not import LIBZORVEX.dll")
    else:
        imports = [r for r in rows[1:] if r.strip()]  # rows[0] is the column header
        by_ordinal = set()
        for row in imports:
            fields = row.split()
            if len(fields) < 3 or fields[2] != "<none>":
                problems.append("imported by name: %s" % row.strip())
            else:
                by_ordinal.add(int(fields[1], 16))
        if by_ordinal != ORDINALS:
            problems.append("the program imports ordinals %s" % sorted(by_ordinal))

    print("DLL exports ordinals %s, imports %s" % (sorted(exported), sorted(imported_dlls)))
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
