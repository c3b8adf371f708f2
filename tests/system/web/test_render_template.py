"""renderTemplate in a page script of the real program: `tavex -w` on a free
port publishes a page whose script renders templates of its working folder
with the request's data; python's http.client asks for it. The texts
expected are written by hand from the template language's rules."""
import http.client
import shutil
import subprocess
import tempfile
import threading

from tavexrun import TAVEX, free_port, stop, wait_until, write_file

BOOT = """
var w = new WebServer("tpl");
w.addHandler("/t", "page.js");
print("READY");
w.start();
"""

PAGE = """
var data = {title: getParameter("title"),
            rows: [{call: "F4XYZ", snr: -12.5}, {call: "DL1ABC", snr: 3}],
            r0: -12.5, r1: 3, tags: {mode: "FT8", band: "2m"}};
sendResponse(renderTemplate("tpl/page.tpl", data) + "|" + renderTemplate("tpl/bad.tpl", data) + "|" +
             renderTemplate("tpl/above.tpl", data) + "|" + renderTemplate("tpl/page.tpl", "{}") + "|" +
             renderTemplate("tpl/chain.tpl", data) + "|" + renderTemplate("tpl/deep.tpl", data));
"""

FILES = {
    "tpl/page.tpl": "<h1>{{ upper(title) }}</h1>\n"
                    "{% for r in rows -%}\n"
                    "{{ loop.index1 }}. {{ r.call }} {% if r.snr < 0 %}weak{% else %}strong{% endif %}"
                    " ({{ r.snr }} dB)\n"
                    "{% endfor -%}\n"
                    "{% for k, v in tags %}{{ k }}={{ v }}{% if not loop.is_last %}, {% endif %}{% endfor %}\n"
                    "{# the footer is shared #}"
                    "{% include \"parts/footer.tpl\" %}",
    "tpl/parts/footer.tpl": "<footer>{{ length(rows) }} stations, best {{ max([r0, r1]) }}</footer>",
    "tpl/bad.tpl": "ok\n   {{ rows.5.call }}",
    "tpl/above.tpl": "{% include \"../secret.txt\" %}",
    "secret.txt": "outside",
    "tpl/chain.tpl": "{{ " + " + ".join(["1"] * 1800) + " }} {{ " + " and ".join(["true"] * 10000) + " }}",
    "tpl/deep.tpl": "{{ " + "(" * 1000 + "1" + ")" * 1000 + " }}",
}

PAGE_TEXT = ("<h1>HELLO</h1>\n"
             "1. F4XYZ weak (-12.5 dB)\n"
             "2. DL1ABC strong (3 dB)\n"
             "band=2m, mode=FT8\n"
             "<footer>2 stations, best 3</footer>")


class Program:
    """tavex -w -p <free port> on the boot script, its two streams collected."""

    def __init__(self, files):
        self.dir = tempfile.mkdtemp(prefix="tavex-tpl-")
        self.port = free_port()
        write_file(self.dir, "boot.js", BOOT)
        for name, text in files.items():
            write_file(self.dir, name, text)
        self.proc = subprocess.Popen([TAVEX, "-w", "-p", str(self.port), "-f", "boot.js"], cwd=self.dir,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(f, into), daemon=True)
                        for f, into in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self.readers:
            r.start()

    def _read(self, f, into):
        for line in f:
            into.append(line.rstrip("\n"))

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", path)
        r = c.getresponse()
        out = r.status, r.read().decode()
        c.close()
        return out

    def close(self):
        stop(self.proc)
        for r in self.readers:
            r.join(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def test_render_template_in_a_page_script():
    prog = Program(dict(FILES, **{"page.js": PAGE}))
    try:
        assert wait_until(lambda: any("READY" in l for l in prog.out), 30), prog.out + prog.err
        status, body = prog.get("/t?title=hello")
        assert status == 200
        page, bad, above, no_data, chain, deep = body.split("|")
        assert page == PAGE_TEXT
        # Includes may leave the template's folder; long operator runs render
        # and too deep a nesting is the usual failure ("").
        assert (bad, above, no_data, chain, deep) == ("", "outside", "", "1800 true", "")
        expected = ["renderTemplate: tpl/bad.tpl:2:7: variable 'rows.5.call' not found",
                    "renderTemplate: tpl/deep.tpl:1:68: expression nested too deep",
                    "renderTemplate: tpl/page.tpl:1:14: variable 'title' not found"]
        assert wait_until(lambda: all(e in prog.err for e in expected), 30), prog.err
        # One line per failure.
        assert len([l for l in prog.err if l.startswith("renderTemplate: ")]) == 3, prog.err
    finally:
        prog.close()
