#!/usr/bin/env python3
"""Writes the Unicode property and lower-casing tables that common/unicode_tables.cpp compiles in.

Usage: unicode-tables.py UNICODE_DATA_DIR OUTPUT_FILE

UNICODE_DATA_DIR is a Unicode Character Database folder (Debian's unicode-data package puts one in
/usr/share/unicode). The tables reproduce what ICU answers for the same Unicode version, so the
build without ICU behaves like the one with it.
"""

import os
import re
import sys

MAX_CODE_POINT = 0x10FFFF


def data_lines(path):
    """Yields (fields, comment-stripped) of each data line of a UCD file."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_points(text):
    """'0041' or '0041..005A' as a range of code points."""
    first, _, last = text.partition("..")
    return range(int(first, 16), int(last or first, 16) + 1)


def version_of(path):
    with open(path, encoding="utf-8") as f:
        match = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not match:
        sys.exit(f"{path}: no version on the first line")
    return match.group(1)


def property_set(path, wanted):
    """Code points listed under the value `wanted` (a property name or value) in a UCD file."""
    result = set()
    for fields in data_lines(path):
        if fields[1] == wanted:
            result.update(code_points(fields[0]))
    if not result:
        sys.exit(f"{path}: nothing listed for {wanted}")
    return result


def east_asian_wide(folder):
    """Code points with East_Asian_Width Wide or Fullwidth, unlisted ones taking the defaults the
    @missing lines give (unassigned CJK ideograph blocks and planes 2 and 3 are Wide)."""
    value = {}
    # The defaults, later lines overriding earlier ones, as the UCD prescribes for @missing.
    for name in ("EastAsianWidth.txt", os.path.join("extracted", "DerivedEastAsianWidth.txt")):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            for line in f:
                match = re.match(r"#\s*@missing:\s*([0-9A-Fa-f.]+)\s*;\s*(\w+)", line)
                if match:
                    width = match.group(2)
                    for cp in code_points(match.group(1)):
                        value[cp] = width
    for fields in data_lines(os.path.join(folder, "EastAsianWidth.txt")):
        for cp in code_points(fields[0]):
            value[cp] = fields[1]
    return {cp for cp, width in value.items() if width in ("W", "Wide", "F", "Fullwidth")}


def lower_mappings(folder):
    """cp -> tuple of code points: UnicodeData's simple lower-case mapping, replaced by
    SpecialCasing's unconditional full mapping where there is one. Conditional mappings are
    language-specific or Final_Sigma, which the code decides from context."""
    mapping = {}
    for fields in data_lines(os.path.join(folder, "UnicodeData.txt")):
        if fields[13]:
            mapping[int(fields[0], 16)] = (int(fields[13], 16),)
    for fields in data_lines(os.path.join(folder, "SpecialCasing.txt")):
        # code; lower; title; upper; [conditions;]
        if len(fields) > 4 and fields[4]:
            continue
        cp = int(fields[0], 16)
        lower = tuple(int(x, 16) for x in fields[1].split())
        if lower == (cp,):
            mapping.pop(cp, None)
        else:
            mapping[cp] = lower
    return mapping


def ranges(points):
    """Sorted code points as [first, last] runs."""
    result = []
    for cp in sorted(points):
        if result and result[-1][1] == cp - 1:
            result[-1][1] = cp
        else:
            result.append([cp, cp])
    return result


def lower_runs(simple):
    """Single-code-point mappings as runs (first, last, delta, stride): every stride-th code point
    from first maps to itself plus delta, the ones between have no mapping. Upper/lower pairs
    alternate in most scripts, so stride 2 runs keep the table small."""
    runs = []
    for cp in sorted(simple):
        delta = simple[cp] - cp
        if runs:
            first, last, run_delta, stride = runs[-1]
            if run_delta == delta:
                if first == last and cp - last in (1, 2):
                    runs[-1] = [first, cp, delta, cp - last]
                    continue
                if cp - last == stride:
                    runs[-1][1] = cp
                    continue
        runs.append([cp, cp, delta, 1])
    return runs


def emit_ranges(out, name, points, what):
    table = ranges(points)
    out.append(f"// {what}: {len(points)} code points in {len(table)} ranges.")
    out.append(f"constexpr CodePointRange {name}[] = {{")
    out.extend(f"    {{0x{a:04X}, 0x{b:04X}}}," for a, b in table)
    out.append("};")
    out.append("")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: unicode-tables.py UNICODE_DATA_DIR OUTPUT_FILE")
    folder, output = sys.argv[1], sys.argv[2]
    derived = os.path.join(folder, "DerivedCoreProperties.txt")
    version = version_of(derived)
    sources = ["UnicodeData.txt", "SpecialCasing.txt", "PropList.txt", "DerivedCoreProperties.txt",
               "EastAsianWidth.txt", os.path.join("extracted", "DerivedNumericType.txt")]
    for name in sources[1:]:
        if version_of(os.path.join(folder, name)) != version:
            sys.exit(f"{name} is not Unicode {version}")

    white_space = property_set(os.path.join(folder, "PropList.txt"), "White_Space")
    alnum = property_set(derived, "Alphabetic")
    for fields in data_lines(os.path.join(folder, "extracted", "DerivedNumericType.txt")):
        if fields[1] != "None":
            alnum.update(code_points(fields[0]))
    wide = east_asian_wide(folder)
    cased = property_set(derived, "Cased")
    case_ignorable = property_set(derived, "Case_Ignorable")

    mapping = lower_mappings(folder)
    simple = {cp: to[0] for cp, to in mapping.items() if len(to) == 1}
    full = {cp: to for cp, to in mapping.items() if len(to) > 1}
    if any(len(to) > 3 for to in full.values()):
        sys.exit("a lower-case mapping longer than three code points")
    if any(cp < 0x80 for cp in full) or any(cp < 0x80 <= to for cp, to in simple.items()):
        sys.exit("ASCII lower-cases outside ASCII; the ASCII shortcut would be wrong")

    out = [
        f"// Generated by scripts/unicode-tables.py from the Unicode {version} character database.",
        "// Do not edit; the build writes it again.",
        "",
        f'constexpr char kUnicodeVersion[] = "{version}";',
        "",
    ]
    emit_ranges(out, "kWhiteSpace", white_space, "White_Space")
    emit_ranges(out, "kAlnum", alnum, "Alphabetic or Numeric_Type other than None")
    emit_ranges(out, "kWide", wide, "East_Asian_Width Wide or Fullwidth")
    emit_ranges(out, "kCased", cased, "Cased")
    emit_ranges(out, "kCaseIgnorable", case_ignorable, "Case_Ignorable")

    runs = lower_runs(simple)
    out.append(f"// Lower-case mappings to one code point: {len(simple)} in {len(runs)} runs.")
    out.append("constexpr LowerRun kLowerRuns[] = {")
    out.extend(f"    {{0x{a:04X}, 0x{b:04X}, {d}, {s}}}," for a, b, d, s in runs)
    out.append("};")
    out.append("")
    out.append("// Lower-case mappings to more than one code point.")
    out.append("constexpr LowerSpecial kLowerSpecial[] = {")
    for cp in sorted(full):
        to = ", ".join(f"0x{x:04X}" for x in full[cp])
        out.append(f"    {{0x{cp:04X}, {len(full[cp])}, {{{to}}}}},")
    out.append("};")

    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    temporary = output + ".tmp"
    with open(temporary, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")
    os.replace(temporary, output)


if __name__ == "__main__":
    main()
