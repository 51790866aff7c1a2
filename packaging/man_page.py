#!/usr/bin/env python3
"""Writes quorl(1), gzipped, from the program's own --help output.

Every command's synopsis and options come from `quorl [subcommands] --help`, walked from the top
through the "Subcommands:" lists, so the page cannot drift from the command line. The ENVIRONMENT
and FILES sections come from the README's tables. A help or README layout this script does not
know is an error, not a page with parts missing.

usage: man_page.py --binary BUILD/quorl --readme README.md --version 0.1.0 --date 2026-01-01
                   --output quorl.1.gz
"""

import argparse
import gzip
import re
import subprocess
import sys


class LayoutError(Exception):
    pass


def run_help(binary, path):
    done = subprocess.run([binary, *path, "--help"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise LayoutError(f"`quorl {' '.join(path)} --help` exited with {done.returncode}: {done.stderr}")
    return done.stdout


def parse_help(text, path):
    """One command's help: {description, usage, sections: {title: [(name part, help)]}}."""
    lines = text.splitlines()
    command = {"description": "", "usage": None, "sections": {}}
    section = None
    for line in lines:
        if not line.strip():
            section = None
            continue
        if line.startswith("Usage: "):
            command["usage"] = line[len("Usage: "):].strip()
        elif re.fullmatch(r"[A-Z][A-Za-z]*:", line):
            section = line[:-1]
            command["sections"][section] = []
        elif section is None and command["usage"] is None:
            command["description"] = (command["description"] + " " + line.strip()).strip()
        elif section is not None and line.startswith("  ") and not line.startswith("    "):
            name, _, help_text = line.strip().partition("  ")
            command["sections"][section].append([name.strip(), help_text.strip()])
        elif section is not None and line.startswith("    ") and command["sections"][section]:
            entry = command["sections"][section][-1]
            entry[1] = (entry[1] + " " + line.strip()).strip()
        else:
            raise LayoutError(f"`quorl {' '.join(path)} --help`: unexpected line {line!r}")
    if command["usage"] is None:
        raise LayoutError(f"`quorl {' '.join(path)} --help` has no Usage line")
    return command


def walk(binary, path=()):
    """Every command from the top, depth first: [(path, parsed help)]."""
    command = parse_help(run_help(binary, list(path)), path)
    found = [(path, command)]
    for name, _ in command["sections"].get("Subcommands", []):
        found += walk(binary, (*path, name))
    return found


def roff(text):
    """Plain text for roff: backslashes and hyphens escaped, no control word at a line start."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def inline(text):
    """README cell text: `code` in bold, the rest plain."""
    parts = re.split(r"`([^`]*)`", text)
    out = []
    for i, part in enumerate(parts):
        out.append(f"\\fB{roff(part)}\\fR" if i % 2 else roff(part))
    return "".join(out)


def option_heading(name_part):
    """'-c,--config-path CONFIG_PATH=~/x' -> bold flags, italic value name, and the default."""
    words = name_part.split(" ")
    flags, rest = words[0], words[1:]
    heading = ", ".join(f"\\fB{roff(flag)}\\fR" for flag in flags.split(","))
    default = None
    required = False
    for word in rest:
        if word == "REQUIRED":
            required = True
            continue
        value, eq, given = word.partition("=")
        heading += f" \\fI{roff(value)}\\fR"
        if eq:
            default = given
    return heading, default, required


def option_items(command, title, skip=()):
    lines = []
    for name_part, help_text in command["sections"].get(title, []):
        if name_part in skip:
            continue
        if title == "Positionals":
            # "BOOTSTRAP BOOTSTRAP REQUIRED": the name, its type name, the requirement.
            heading, default = f"\\fI{roff(name_part.split(' ')[0])}\\fR", None
            required = name_part.endswith(" REQUIRED")
        else:
            heading, default, required = option_heading(name_part)
        lines.append(".TP")
        lines.append(heading)
        notes = [roff(help_text if help_text.endswith(".") else help_text + ".")] if help_text else []
        if default is not None:
            notes.append(f"Default: {roff(default)}.")
        if required:
            notes.append("Required.")
        lines.append(" ".join(notes) if notes else "\\&")
    return lines


def command_section(path, command, common):
    """A leaf command: its usage, then its positionals and options but the ones every command
    takes (listed once under OPTIONS)."""
    lines = [f'.SS "{roff(" ".join(("quorl", *path)))}"', f".B {roff(command['usage'])}"]
    lines += option_items(command, "Positionals")
    lines += option_items(command, "Options", skip=common)
    return lines


def readme_table(readme, heading):
    """The rows of the first table under `heading` in the README, as lists of cells."""
    lines = readme.splitlines()
    try:
        start = lines.index(heading)
    except ValueError:
        raise LayoutError(f"README.md has no heading {heading!r}")
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            break
        elif line.startswith("#"):
            break
    if len(rows) < 3 or not set(rows[1][0]) <= set("-: "):
        raise LayoutError(f"README.md: no table under {heading!r}")
    return rows[2:]


def table_section(title, rows, prefix=""):
    lines = [f".SH {title}"]
    for row in rows:
        if len(row) != 2:
            raise LayoutError(f"README.md: a row of the {title} table has {len(row)} cells: {row}")
        name = row[0].strip("`")
        # "a`, `b" from "`a`, `b`": each name in bold.
        names = ", ".join(f"\\fB{roff(prefix + n.strip().strip('`'))}\\fR" for n in name.split(","))
        lines += [".TP", names, inline(row[1])]
    return lines


def page(commands, readme, version, date):
    top = commands[0][1]
    leaves = [(path, c) for path, c in commands if "Subcommands" not in c["sections"]]
    out = [
        f'.TH QUORL 1 "{date}" "quorl {roff(version)}" "User Commands"',
        ".SH NAME",
        f"quorl \\- {roff(top['description'])}",
        ".SH SYNOPSIS",
    ]
    for i, (path, command) in enumerate(leaves):
        if i:
            out.append(".br")
        out.append(f".B {roff(command['usage'])}")
    out += [
        ".SH DESCRIPTION",
        "\\fBquorl\\fR is one program in several roles, chosen by its subcommand.",
        "\\fBquorl node\\fR stores proof\\-of\\-work\\-stamped packets, gossips them with other",
        "nodes over TLS and serves clients through a Tor onion service; the tor it needs runs as",
        "its child. \\fBquorl client tui\\fR is the terminal client;",
        "\\fBquorl client connect\\fR tests that a node's onion service answers.",
        ".PP",
        "Installed from the Debian package, a node runs as the system service",
        "\\fBquorl\\-node.service\\fR (\\fBsystemctl enable \\-\\-now quorl\\-node\\fR) with its",
        "files under \\fI/var/lib/quorl/.quorl\\fR; \\fBjournalctl \\-u quorl\\-node\\fR shows its",
        "output and log events.",
        ".SH OPTIONS",
        "Every command takes these:",
    ]
    out += option_items(top, "Options")
    common = {name for name, _ in top["sections"].get("Options", [])}
    out.append(".SH COMMANDS")
    for path, command in leaves:
        out += command_section(path, command, common)
    out += table_section("ENVIRONMENT", readme_table(readme, "## Environment"))
    out += table_section("FILES", readme_table(readme, "## Files under `~/.quorl`"), prefix="~/.quorl/")
    out += [
        ".SH SEE ALSO",
        "\\fBtor\\fR(1), \\fBsystemctl\\fR(1), \\fBjournalctl\\fR(1),",
        "\\fI/usr/share/doc/quorl/operations.md\\fR, \\fI/usr/share/doc/quorl/protocol.md\\fR",
    ]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--date", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    try:
        commands = walk(args.binary)
        with open(args.readme, encoding="utf-8") as f:
            text = page(commands, f.read(), args.version, args.date)
    except (LayoutError, OSError, subprocess.SubprocessError) as error:
        print(f"man_page.py: {error}", file=sys.stderr)
        return 1
    # No name or time in the gzip header, as Debian wants: the same page gives the same bytes.
    with open(args.output, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw,
                                                       compresslevel=9, mtime=0) as out:
        out.write(text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
