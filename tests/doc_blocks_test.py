#!/usr/bin/env python3
"""Runs the shell blocks of README.md and docs/*.md as a reader would.

    doc_blocks_test.py SOURCE_DIR BUILD_DIR WORK_PARENT

The reader works in a clone of SOURCE_DIR, with the tree the README's first
command builds in build/. Here the clone is a new directory under
WORK_PARENT whose entries link to SOURCE_DIR's, and whose build/ is a new
directory whose entries link to BUILD_DIR's: what the blocks write goes
into that directory, never into the source or the build tree. The README's
build command itself is not rerun: BUILD_DIR is that build.

An HTML comment on the line before a block says what to do with it, and
every ```sh block must have one:
  <!-- doc-test: run -->              run it (with bash -e); it must exit 0,
  <!-- doc-test: run status=N -->     or N
  <!-- doc-test: build -->            run it with cmake doing nothing: the
                                      build is BUILD_DIR
  <!-- doc-test: skip REASON -->      not run here, for the reason given
  <!-- doc-test: stdout -->           (a text block) what the last block
  <!-- doc-test: stderr -->           run printed there; a line "..." stands
                                      for any lines, "..." within a line for
                                      any text
  <!-- doc-test: file PATH -->        (any block) the file PATH, whole
Blocks run in order, README.md first, all in the same directory, and then
all again, as a reader who repeats them would: each must be safe to run
twice. A sanitizer
build's compiler flags (NVX_DOC_CXXFLAGS) are given to the blocks' g++ and
CMake, as its installed library needs them.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^<!-- doc-test: (\w+)(?: (.*?))? -->$")
FENCE = re.compile(r"^```(\w*)$")


def blocks(path):
    """Yields (line number, marker, argument, language, text) per fenced block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        end = i + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        marker = MARKER.match(lines[i - 1]) if i > 0 else None
        yield (i + 1, marker.group(1) if marker else None,
               (marker.group(2) or "") if marker else "", fence.group(1),
               "\n".join(lines[i + 1:end]) + "\n")
        i = end + 1


def matches(expected, actual):
    pattern = []
    for line in expected.rstrip("\n").split("\n"):
        if line == "...":
            pattern.append(r"(?:[^\n]*\n)*?")
        else:
            pattern.append(".*".join(map(re.escape, line.split("..."))) + r"\n")
    return re.fullmatch("".join(pattern), actual.rstrip("\n") + "\n") is not None


def clone_like(source, build, work):
    for entry in os.listdir(source):
        if entry not in (".git", "build"):
            os.symlink(os.path.join(source, entry), os.path.join(work, entry))
    os.mkdir(os.path.join(work, "build"))
    for entry in os.listdir(build):
        os.symlink(os.path.join(build, entry), os.path.join(work, "build", entry))


def main():
    source, build, parent = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix="doc_blocks-", dir=parent)
    clone_like(source, build, work)
    flags = os.environ.get("NVX_DOC_CXXFLAGS", "")
    prelude = ""
    environment = dict(os.environ)
    if flags:
        prelude = 'g++() { command g++ %s "$@"; }\n' % flags
        environment["CXXFLAGS"] = flags
    documents = ["README.md"] + sorted(
        os.path.join("docs", name) for name in os.listdir(os.path.join(source, "docs"))
        if name.endswith(".md"))
    failures = []
    ran = 0
    for repetition in ("", " (again)"):
        for document in documents:
            output = None
            for line, marker, argument, language, text in blocks(os.path.join(source, document)):
                where = "%s:%d%s" % (document, line, repetition)
                if repetition and marker in (None, "file"):
                    continue
                if marker is None:
                    if language == "sh":
                        failures.append("%s: a sh block with no doc-test marker" % where)
                    continue
                if marker == "file":
                    with open(os.path.join(source, argument), encoding="utf-8") as shown:
                        if shown.read() != text:
                            failures.append("%s: the block differs from %s" % (where, argument))
                elif marker in ("run", "build"):
                    status = int(argument[len("status="):]) if argument.startswith("status=") else 0
                    script = prelude + ("cmake() { :; }\n" if marker == "build" else "") + text
                    print("== %s\n%s" % (where, text), end="", flush=True)
                    run = subprocess.run(["bash", "-e", "-c", script], cwd=work, env=environment,
                                         stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                         errors="replace", timeout=600)
                    ran += 1
                    output = {"stdout": run.stdout, "stderr": run.stderr}
                    if run.returncode != status:
                        failures.append("%s: exit status %d, not %d\nstdout:\n%s\nstderr:\n%s" % (
                            where, run.returncode, status, run.stdout, run.stderr))
                elif marker in ("stdout", "stderr"):
                    if output is None:
                        failures.append("%s: no block ran before this %s" % (where, marker))
                    elif not matches(text, output[marker]):
                        failures.append("%s: the block's %s is not what the program printed:\n%s" % (
                            where, marker, output[marker]))
                elif marker != "skip" or not argument:
                    failures.append("%s: unknown marker %s %s" % (where, marker, argument))
    for failure in failures:
        print("FAIL " + failure)
    print("%d blocks run, %d failures" % (ran, len(failures)))
    if failures:
        print("the reader's directory is kept: " + work)
        return 1
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
