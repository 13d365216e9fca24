"""Checks with objdump that LIBZORVEX.dll exports exactly its eight ordinals and no names,
needs no MinGW runtime DLLs, that a client of all eight imports them by ordinal only, and that
the programs shipped import only the seven operations every image library of this kind has
(anything more is looked up at run time), so they start beside another one.
Usage: check_dll.py OBJDUMP LIBZORVEX.dll CLIENT.exe [PROGRAM.exe ...]"""
import re
import subprocess
import sys

ORDINALS = {1, 4, 21, 22, 23, 24, 34, 35}
PROGRAM_ORDINALS = ORDINALS - {35}  # describeLastError is optional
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


def sections(text, start):
    """Every run of lines after a line containing start, up to the next blank line."""
    found = []
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if start in line:
            found.append([])
            for rest in lines[i + 1:]:
                if not rest.strip():
                    break
                found[-1].append(rest)
    return found


def check_imports(text, program, wanted):
    """What is wrong with a program's imports from LIBZORVEX.dll against the ordinals wanted
    (a program linking two import libraries of it has two import entries for it)."""
    found = sections(text, "DLL Name: LIBZORVEX.dll")
    if not found:
        return ["%s does not import LIBZORVEX.dll" % program]
    problems = []
    by_ordinal = set()
    for row in [r for rows in found for r in rows[1:]]:  # rows[0] is the column header
        fields = row.split()
        if not fields:
            continue
        if len(fields) < 3 or fields[2] != "<none>":
            problems.append("%s imports by name: %s" % (program, row.strip()))
        else:
            by_ordinal.add(int(fields[1], 16))
    if by_ordinal != wanted:
        problems.append("%s imports ordinals %s, expected %s"
                        % (program, sorted(by_ordinal), sorted(wanted)))
    return problems


def main():
    objdump, dll, client = sys.argv[1:4]
    programs = sys.argv[4:]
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

    problems += check_imports(dump(objdump, client), client, ORDINALS)
    for program in programs:
        problems += check_imports(dump(objdump, program), program, PROGRAM_ORDINALS)

    print("DLL exports ordinals %s, imports %s" % (sorted(exported), sorted(imported_dlls)))
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
