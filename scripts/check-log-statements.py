#!/usr/bin/env python3
"""Fails when a Qt log statement in the given source trees does work.

With QT_NO_DEBUG_OUTPUT (or QT_NO_INFO_OUTPUT, QT_NO_WARNING_OUTPUT) defined a
qDebug() << ... statement is compiled away together with every call in it, so
`qDebug() << QFile::remove(path)` would stop removing the file. Work is done
first and its result logged. This check reads the statements and names every
call in them that changes state.

usage: check-log-statements.py DIR...
"""
import re
import sys
from pathlib import Path

LOG_START = re.compile(r'\bq(Debug|Info|Warning|Critical)\(\)')
# Calls that change files, processes, settings or objects, and operators that
# assign or step a value.
SIDE_EFFECT = re.compile(
    r'(\b(remove|removeRecursively|rename|copy|mkpath|mkdir|rmdir|rmpath|link|symlink|setPermissions|resize|'
    r'write|writeData|open|close|flush|commit|sync|setValue|start|startDetached|execute|kill|terminate|'
    r'insert|append|take|takeFirst|takeLast|pop_back|push_back|clear|reset|deleteLater|emit)\s*\()'
    r'|(\+\+|--)'
    r'|([^=!<>+\-*/%&|^]=[^=])')


def statements(text):
    """Yields (line, statement) for every log statement, up to its ';'."""
    for match in LOG_START.finditer(text):
        end = text.find(';', match.end())
        if end < 0:
            continue
        yield text.count('\n', 0, match.start()) + 1, text[match.start():end]


def strip_strings(statement):
    return re.sub(r'"(\\.|[^"\\])*"', '""', statement)


def main(dirs):
    found = []
    for root in dirs:
        for path in sorted(Path(root).rglob('*.cpp')):
            text = path.read_text(encoding='utf-8', errors='replace')
            for line, statement in statements(text):
                if SIDE_EFFECT.search(strip_strings(statement)):
                    found.append(f'{path}:{line}: {" ".join(statement.split())}')
    for entry in found:
        print(entry)
    if found:
        print(f'{len(found)} log statement(s) do work that vanishes without debug output')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:] or ['src']))
