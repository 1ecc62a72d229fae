"""Prints what Python's email package reads from each message file named on
the command line, as one JSON object keyed by file name: the decoded Subject,
the plain and HTML bodies it would show, and the decoded file names of the
parts (an embedded message counts as one part). The parser's corpus test
compares its own reading with this one."""
import email
import email.policy
import json
import re
import sys


def text_of(part):
    if part is None:
        return None
    try:
        return part.get_content()
    except Exception:  # an unknown charset or a broken transfer encoding
        return None


def names(part, bodies, out):
    """Appends the file names of the parts below `part` that are not one of
    the bodies."""
    if part.get_content_maintype() == 'message' or not part.is_multipart():
        name = part.get_filename()
        if name is not None and not any(part is body for body in bodies):
            out.append(str(name))
        return
    for child in part.iter_parts():
        names(child, bodies, out)


def view(path):
    with open(path, 'rb') as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    subject = msg['subject']
    plain = msg.get_body(preferencelist=('plain',))
    html = msg.get_body(preferencelist=('html',))
    found = []
    names(msg, [plain, html], found)
    return {
        'subject': None if subject is None else str(subject),
        'plain': text_of(plain),
        'html': text_of(html),
        'names': found,
    }


def replaced(value):
    # Undecodable bytes come back as lone surrogates; the parser writes U+FFFD.
    if isinstance(value, str):
        return re.sub('[\ud800-\udfff]', '\ufffd', value)
    if isinstance(value, list):
        return [replaced(v) for v in value]
    if isinstance(value, dict):
        return {k: replaced(v) for k, v in value.items()}
    return value


json.dump(replaced({p.rsplit('/', 1)[-1]: view(p) for p in sys.argv[1:]}), sys.stdout, ensure_ascii=False)
