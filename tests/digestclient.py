"""HTTP digest answers computed by hand, as a client would, so that tests can
replay them, send them elsewhere or keep them past their nonce's lifetime."""
import hashlib
import re


def challenge(header):
    """The fields of a "Digest ..." challenge (a WWW-Authenticate value)."""
    fields = re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', header.split(" ", 1)[1])
    return {k: a or b for k, a, b in fields}


def answer(ch, method, uri, nc, user, password, cnonce="c0ffee"):
    """The Authorization value for one request (qop auth, MD5)."""
    def md5(s):
        return hashlib.md5(s.encode()).hexdigest()
    ha1 = md5("%s:%s:%s" % (user, ch["realm"], password))
    response = md5("%s:%s:%08x:%s:auth:%s" % (ha1, ch["nonce"], nc, cnonce, md5("%s:%s" % (method, uri))))
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%08x, cnonce="%s", '
            'response="%s"' % (user, ch["realm"], ch["nonce"], uri, nc, cnonce, response))
