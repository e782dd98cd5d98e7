#!/usr/bin/env python3
"""Every relative link in README.md and docs/*.md names a file or folder that exists, and every
#anchor a heading of the target page as GitHub slugs it. Prints FILE:LINE: LINK and why for each
link that does not resolve, and exits 1 when there is one.

Usage: doc_links_test.py [REPOSITORY ROOT]   (default: two folders above this script)
"""
import os
import re
import sys
import unicodedata
from urllib.parse import unquote

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
INLINE = re.compile(r"\]\(\s*(<[^>\n]*>|[^)\s]*)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:[ \t]*(<[^>]*>|\S+)")
HTML_ANCHOR = re.compile(r"<a\s[^>]*(?:name|id)\s*=\s*\"([^\"]+)\"", re.IGNORECASE)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:|^//")


def without_fenced_blocks(lines):
    """The lines with those of fenced code blocks blanked, so that nothing in them counts."""
    out, fence = [], None
    for line in lines:
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)
            out.append("")
        elif fence is not None:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) and not line.strip(fence[0] + " \t"):
                fence = None
            out.append("")
        else:
            out.append(line)
    return out


def without_code_spans(text):
    """The text with every code span blanked (line ends kept): a span may not cross a blank line."""
    out, i = [], 0
    while i < len(text):
        if text[i] != "`":
            out.append(text[i])
            i += 1
            continue
        j = i
        while j < len(text) and text[j] == "`":
            j += 1
        run = text[i:j]
        close = re.compile(r"(?<!`)" + run + r"(?!`)").search(text, j)
        if close and not re.search(r"\n[ \t]*\n", text[j:close.start()]):
            out.append(re.sub(r"[^\n]", " ", text[i:close.end()]))
            i = close.end()
        else:
            out.append(run)
            i = j
    return "".join(out)


def heading_text(raw):
    """A heading as GitHub renders it, before slugging: code, links, images and emphasis as text."""
    text = re.sub(r"`+([^`]*)`+", r"\1", raw)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    text = re.sub(r"(\*+)([^*]+)\1", r"\2", text)
    return text


def slug(text):
    """GitHub's anchor for a heading: lower case; letters, numbers, marks, '-' and '_' kept; blanks
    become '-'; everything else goes."""
    kept = []
    for ch in heading_text(text).strip().lower():
        if ch in "-_" or unicodedata.category(ch)[0] in "LNM":
            kept.append(ch)
        elif ch == " ":
            kept.append("-")
    return "".join(kept)


def anchors(path, cache={}):
    """Every anchor a Markdown page offers: its headings' slugs (repeats numbered -1, -2, ...) and
    the names of its HTML anchors."""
    if path in cache:
        return cache[path]
    with open(path, encoding="utf-8") as f:
        lines = without_fenced_blocks(f.read().split("\n"))
    found, seen = set(), {}
    previous = ""
    for line in lines:
        title = None
        m = ATX.match(line)
        if m:
            title = m.group(2) or ""
        elif SETEXT.match(line) and previous.strip() and not re.match(r"^ {0,3}([#|>*+-]|\d+[.)])", previous):
            title = previous.strip()
        if title is not None:
            base = slug(title)
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        found.update(HTML_ANCHOR.findall(line))
        previous = "" if m else line
    cache[path] = found
    return found


def links(path):
    """(line number, target) of every link and image in a Markdown page, code left out."""
    with open(path, encoding="utf-8") as f:
        lines = without_fenced_blocks(f.read().split("\n"))
    text = without_code_spans("\n".join(lines))
    out = []
    for m in INLINE.finditer(text):
        out.append((text.count("\n", 0, m.start(1)) + 1, m.group(1)))
    for number, line in enumerate(text.split("\n"), 1):
        m = REFERENCE.match(line)
        if m:
            out.append((number, m.group(1)))
    return out


def problem(root, page, target):
    """Why a relative link does not resolve; None when it does or is not relative."""
    target = target.strip("<>")
    if not target or SCHEME.match(target):
        return None
    part, _, anchor = target.partition("#")
    part = unquote(part)
    if part.startswith("/"):
        resolved = os.path.normpath(os.path.join(root, part.lstrip("/")))
    elif part:
        resolved = os.path.normpath(os.path.join(os.path.dirname(page), part))
    else:
        resolved = page
    shown = os.path.relpath(resolved, root)
    if not os.path.exists(resolved):
        return f"{shown} does not exist"
    if anchor and resolved.endswith(".md") and os.path.isfile(resolved):
        if unquote(anchor) not in anchors(resolved):
            return f"no heading in {shown} has the anchor #{anchor}"
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    docs = os.path.join(root, "docs")
    pages = [os.path.join(root, "README.md")]
    if os.path.isdir(docs):
        pages += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    failures, count = [], 0
    for page in pages:
        if not os.path.isfile(page):
            failures.append(f"{os.path.relpath(page, root)}: missing")
            continue
        for number, target in links(page):
            count += 1
            why = problem(root, page, target)
            if why:
                failures.append(f"{os.path.relpath(page, root)}:{number}: {target}: {why}")
    for line in failures:
        print(line)
    if failures:
        print(f"FAIL: {len(failures)} of {count} links in {len(pages)} pages do not resolve")
        return 1
    print(f"ok: {count} links in {len(pages)} pages resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main())
