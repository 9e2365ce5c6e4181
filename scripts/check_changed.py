#!/usr/bin/env python3
"""Format and lint check of what changed, never of the whole tree.

clang-format (--dry-run --Werror, .clang-format) on the changed lines of changed C++ files,
and clang-tidy (.clang-tidy, warnings as errors) on the changed lines of changed .cpp files,
with the compile_commands.json of a build folder (default build/, the normal build).

What changed is the working tree against a base commit: PVS_CHECK_BASE if set; otherwise
where this branch left main (origin/main, else main); on main itself the last commit
(HEAD~1). A checkout without history (not a git work tree, or a single commit) has no
base: the check says so and passes. Code nobody touched keeps its form.

    scripts/check_changed.py [BUILD_DIR]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCES = (".cpp", ".h")
FOLDERS = ("src/", "tests/", "tools/", "bench/", "fuzz/")
# Options of the gcc build that clang does not know.
GCC_ONLY = re.compile(r"^-f(vect-cost-model|tree-vectorize)\b")


def git(*args, check=True):
    done = subprocess.run(["git", *args], capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"git {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout.strip() if done.returncode == 0 else None


def commit_exists(ref):
    return git("rev-parse", "-q", "--verify", ref + "^{commit}", check=False) is not None


def find_base():
    base = os.environ.get("PVS_CHECK_BASE", "").strip()
    if base:
        if not commit_exists(base):
            raise RuntimeError(f"PVS_CHECK_BASE={base} is no commit here")
        return base, "PVS_CHECK_BASE"
    head = git("rev-parse", "HEAD")
    for ref in ("origin/main", "main"):
        if commit_exists(ref):
            fork = git("merge-base", "HEAD", ref, check=False)
            if fork and fork != head:
                return fork, f"where this branch left {ref}"
            break
    if commit_exists("HEAD~1"):
        return "HEAD~1", "the last commit"
    return None, None


def changed_lines(base):
    """{path: [(first, last), ...]} of added or changed lines in the working tree."""
    names = git("diff", "--name-only", "--diff-filter=AMR", base, "--").splitlines()
    files = [n for n in names if n.endswith(SOURCES) and n.startswith(FOLDERS) and os.path.isfile(n)]
    out = {}
    for path in files:
        ranges = []
        for line in git("diff", "-U0", base, "--", path).splitlines():
            m = re.match(r"^@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
            if m:
                first, count = int(m.group(1)), int(m.group(2) or "1")
                if count > 0:
                    ranges.append((first, first + count - 1))
        if ranges:
            out[path] = ranges
    return out


def run_format(tool, changes):
    failed = []
    for path, ranges in sorted(changes.items()):
        args = [tool, "--dry-run", "--Werror", "--style=file"]
        args += [f"--lines={a}:{b}" for a, b in ranges]
        done = subprocess.run(args + [path], capture_output=True, text=True)
        if done.returncode != 0:
            sys.stdout.flush()
            sys.stderr.write(done.stderr)
            sys.stderr.flush()
            failed.append(path)
    return failed


def filtered_database(build, into):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    for e in entries:
        if "command" in e:
            e["command"] = " ".join(a for a in e["command"].split() if not GCC_ONLY.match(a))
        if "arguments" in e:
            e["arguments"] = [a for a in e["arguments"] if not GCC_ONLY.match(a)]
    with open(os.path.join(into, "compile_commands.json"), "w") as f:
        json.dump(entries, f)
    return {os.path.realpath(os.path.join(e["directory"], e["file"])) for e in entries}


def run_tidy(tool, build, changes):
    failed = []
    with tempfile.TemporaryDirectory() as db:
        known = filtered_database(build, db)
        for path, ranges in sorted(changes.items()):
            if not path.endswith(".cpp"):
                continue
            if os.path.realpath(path) not in known:
                print(f"clang-tidy: {path} is not in {build}/compile_commands.json, skipped")
                continue
            line_filter = json.dumps([{"name": path, "lines": [list(r) for r in ranges]}])
            done = subprocess.run(
                [tool, "-p", db, "--quiet", "--warnings-as-errors=*",
                 "--extra-arg=-Wno-unknown-warning-option", f"--line-filter={line_filter}",
                 path], capture_output=True, text=True)
            if done.returncode != 0:
                sys.stdout.write(done.stdout)
                sys.stdout.flush()
                failed.append(path)
    return failed


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    if git("rev-parse", "--is-inside-work-tree", check=False) != "true":
        print("style check: not a git work tree, nothing to compare; skipped")
        return 0
    base, why = find_base()
    if base is None:
        print("style check: no earlier commit to compare with; skipped")
        return 0
    changes = changed_lines(base)
    print(f"style check against {git('rev-parse', '--short', base)} ({why}): "
          f"{len(changes)} changed C++ file(s)")
    if not changes:
        return 0
    failed = []
    for name in ("clang-format", "clang-tidy"):
        tool = shutil.which(name)
        if tool is None:
            print(f"{name} is missing (scripts/install-deps.sh installs it)")
            return 1
        if name == "clang-format":
            failed += run_format(tool, changes)
        elif not os.path.isfile(os.path.join(build, "compile_commands.json")):
            print(f"clang-tidy: no {build}/compile_commands.json; configure the build first")
            return 1
        else:
            failed += run_tidy(tool, build, changes)
    if failed:
        print("style check failed in: " + ", ".join(sorted(set(failed))))
        print("format the changed lines with: git clang-format " + base)
        return 1
    print("style check passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print(f"style check: {e}")
        sys.exit(1)
