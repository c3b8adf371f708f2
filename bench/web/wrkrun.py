"""wrk against one URL: requests per second and wrk's error line, if any."""
import re
import subprocess


def wrk(url, seconds):
    out = subprocess.run(["wrk", "-t2", "-c20", "-d%ds" % seconds, url], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Socket errors:.*|Non-2xx.*", out)
    return rate, errors.group(0) if errors else ""
