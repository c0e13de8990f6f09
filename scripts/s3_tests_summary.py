#!/usr/bin/env python3
"""Summarises an s3-tests junit file: totals, a line per group, each failure's first line.

Usage: s3_tests_summary.py JUNIT_XML SUITE_DIR

A test's groups are the first of its name's topics that matches (table below) plus its
pytest markers from the suite's source, so one test can count in several groups.
"""

import ast
import collections
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

# (group, pattern over the test's name), first match wins.
TOPICS = [
    ("object-lock", r"object_lock|legal_hold|retention"),
    ("versioning", r"version"),
    ("lifecycle", r"lifecycle|_lc_"),
    ("encryption", r"encrypt|sse|_kms"),
    ("policy", r"policy|public_block|publicaccess"),
    ("acl", r"acl|grant|anon|public|owner|authenticated"),
    ("tagging", r"tag"),
    ("post", r"post_object"),
    ("cors", r"cors"),
    ("multipart", r"multipart|upload_part|_mpu"),
    ("copy", r"copy"),
    ("checksum", r"checksum"),
    ("presign", r"presign"),
    ("listing", r"list|prefix|delimiter|marker|continuation|maxkeys|max_keys"),
    ("auth", r"auth|signature|expires|date|_v2_|_v4_|content_sha"),
    ("bucket", r"bucket"),
    ("object", r"object|get_|put_|head|range|ranged|read|write|delete|etag|match"),
]


def markers_by_test(suite):
    found = {}
    for name in ("test_s3.py", "test_headers.py"):
        path = pathlib.Path(suite) / "s3tests" / "functional" / name
        tree = ast.parse(path.read_text())
        for node in tree.body:
            if isinstance(node, ast.FunctionDef) and node.name.startswith("test_"):
                marks = []
                for deco in node.decorator_list:
                    text = ast.unparse(deco)
                    match = re.match(r"pytest\.mark\.(\w+)", text)
                    if match:
                        marks.append(match.group(1))
                found[node.name] = marks
    return found


def topic_of(name):
    for group, pattern in TOPICS:
        if re.search(pattern, name):
            return group
    return "other"


def main():
    junit, suite = sys.argv[1], sys.argv[2]
    marks = markers_by_test(suite)
    results = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name").split("[")[0]
        outcome, text = "passed", ""
        for child in case:
            if child.tag in ("failure", "error"):
                outcome = "failed"
                text = (child.get("message") or child.text or "").strip()
            elif child.tag == "skipped":
                outcome = "skipped"
                text = (child.get("message") or "").strip()
        first = text.splitlines()[0][:200] if text else ""
        results.append((name, outcome, first))

    totals = collections.Counter(outcome for _, outcome, _ in results)
    print("s3-tests: %d passed, %d failed, %d skipped, %d run" % (
        totals["passed"], totals["failed"], totals["skipped"], len(results)))
    groups = collections.defaultdict(collections.Counter)
    for name, outcome, _ in results:
        for group in {topic_of(name)} | {"marker:" + m for m in marks.get(name, [])}:
            groups[group][outcome] += 1
    print()
    print("%-28s %7s %7s %7s" % ("group", "passed", "failed", "skipped"))
    for group in sorted(groups, key=lambda g: (g.startswith("marker:"), g)):
        c = groups[group]
        print("%-28s %7d %7d %7d" % (group, c["passed"], c["failed"], c["skipped"]))
    print()
    print("Failures (group, test, first line):")
    for name, outcome, first in sorted(results, key=lambda r: (topic_of(r[0]), r[0])):
        if outcome == "failed":
            print("%s\t%s\t%s" % (topic_of(name), name, first))


if __name__ == "__main__":
    main()
