#!/usr/bin/env python3
"""The module loader and bundles end to end, in temporary folders (HOME and TARVIK_LIBS point
into them, so nothing outside is read): libraries compiled with --min-version and imported by
version with hash pins, a wrong pin, the version-mismatch note, bundles run without their
library folder (also a bundle inside a bundle, and a bundle imported as a module), bundle
failures, the frame limit, a module whose top level raises, and imports over HTTPS from a
loopback server with a CA made at test time (a second import served from the module table,
plain http:// refused without --unsafe).

Usage: modules_test.py TARVIKVM"""
import hashlib
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

TVM = os.path.abspath(sys.argv[1])
failures = []

# Test key material: the key pair of the seed 0x42, 0x43, ...
SECRET = ("42434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60"
          "610b976536d837c3c88e2acb4c5f40084e36cae4e89f0c691772bcd4c529d75eb0")
PUBLIC = "0b976536d837c3c88e2acb4c5f40084e36cae4e89f0c691772bcd4c529d75eb0"


def check(cond, what, detail=""):
    if not cond:
        failures.append(what + ("\n" + detail if detail else ""))


def run(args, cwd, env_extra=None, stdin=None):
    env = dict(os.environ)
    env["HOME"] = os.path.join(cwd, "home")
    env.pop("USERPROFILE", None)
    env.pop("TARVIK_LIBS", None)
    env["NO_COLOR"] = "1"
    if env_extra:
        env.update(env_extra)
    p = subprocess.run([TVM] + args, cwd=cwd, env=env, capture_output=True, text=True, timeout=600, input=stdin)
    return p.returncode, p.stdout, p.stderr


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def compile_to(d, src, out, *extra):
    os.makedirs(os.path.join(d, os.path.dirname(out) or "."), exist_ok=True)
    rc, out_text, err = run(["--compile", src, out] + list(extra), d)
    check(rc == 0, "compile %s -> %s" % (src, out), err)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


UTIL = """global banner = Console.WriteLine("util top level");
fn Add(a: int, b: int): int { return a + b; }
fn Greet(n) { return "hi " + n; }
global counter = 41;
class Shape { fn Area() { return 0; } fn Name() { return "shape"; } }
class Square : Shape { let s = 3; fn Area() { return this.s * this.s; } }
fn MakeSquare() { return new Square(); }
fn Bump() { counter = counter + 1; return counter; }
export { Add, Greet as Hello, counter, MakeSquare, Bump };
"""

APP = """import { Add, Hello, counter, MakeSquare, Bump } from library("util", ">=2"PIN);
global banner = Console.WriteLine("app top level");
fn Main() {
    Console.WriteLine(Add(2, 3));
    Console.WriteLine(Hello("bob"));
    Console.WriteLine(counter);
    let sq = MakeSquare();
    Console.WriteLine(sq.Area(), " ", sq.Name());
    Bump();
    Console.WriteLine(Bump());
    return 0;
}
"""
APP_OUT = "util top level\napp top level\n5\nhi bob\n41\n9 shape\n43\n"


def app(pin=""):
    return APP.replace("PIN", ', "%s"' % pin if pin else "")


def local_modules(d):
    write(os.path.join(d, "util.tvs"), UTIL)
    compile_to(d, "util.tvs", "libs/util.tvx", "--min-version=2.0")
    digest = sha(os.path.join(d, "libs/util.tvx"))

    # Imported by version with a pin (prefix and digits in upper case), through --libs and
    # through TARVIK_LIBS.
    write(os.path.join(d, "app.tvs"), app("SHA256:" + digest.upper()))
    rc, out, err = run(["--libs=libs", "app.tvs"], d)
    check(rc == 0 and out == APP_OUT, "pinned import through --libs", "rc=%d\n%s%s" % (rc, out, err))
    rc, out, err = run(["app.tvs"], d, {"TARVIK_LIBS": os.path.join(d, "libs")})
    check(rc == 0 and out == APP_OUT, "pinned import through TARVIK_LIBS", "rc=%d\n%s%s" % (rc, out, err))
    rc, out, err = run(["--no-opt", "--libs=libs", "app.tvs"], d)
    check(rc == 0 and out == APP_OUT, "pinned import at --no-opt", "rc=%d\n%s%s" % (rc, out, err))
    # ~/.tarvik/libs when neither is given.
    os.makedirs(os.path.join(d, "home/.tarvik/libs"), exist_ok=True)
    shutil.copy(os.path.join(d, "libs/util.tvx"), os.path.join(d, "home/.tarvik/libs/util.tvx"))
    rc, out, err = run(["app.tvs"], d)
    check(rc == 0 and out == APP_OUT, "import from ~/.tarvik/libs", "rc=%d\n%s%s" % (rc, out, err))
    shutil.rmtree(os.path.join(d, "home"))

    # One wrong digit of the pin ends the process with 7.
    wrong = digest[:-1] + ("0" if digest[-1] != "0" else "1")
    write(os.path.join(d, "app_wrong.tvs"), app("sha256:" + wrong))
    rc, out, err = run(["--libs=libs", "app_wrong.tvs"], d)
    check(rc == 7 and "Library hash mismatch for 'util'" in err and "actual:   " + digest in err,
          "wrong pin exits 7", "rc=%d\n%s%s" % (rc, out, err))
    check("app top level" not in out, "nothing runs after a wrong pin", out)

    # The version-mismatch note: an older copy at the named path is skipped for the newer one
    # in the library directory.
    compile_to(d, "util.tvs", "old/util.tvx", "--min-version=1.5")
    write(os.path.join(d, "app_old.tvs"), app().replace('library("util"', 'library("old/util"'))
    rc, out, err = run(["--verbose", "app_old.tvs"], d, {"TARVIK_LIBS": os.path.join(d, "libs")})
    check(rc == 0 and "Version mismatch 'util': have 1.5.0.0 need 2.0.0.0" in err and
          "Loaded module 'util' v2.0.0.0 from disk" in err, "version mismatch note", "rc=%d\n%s%s" % (rc, out, err))

    # A request nothing satisfies: the import gives nil after the message.
    write(os.path.join(d, "app_none.tvs"),
          'fn Main() { let m = VM.Import("util", "3"); Console.WriteLine(m == nil); return 0; }\n')
    rc, out, err = run(["--libs=libs", "app_none.tvs"], d)
    check(rc == 0 and out == "true\n" and "Cannot find module 'util' satisfying '3'" in err,
          "unsatisfied request", "rc=%d\n%s%s" % (rc, out, err))

    # Version requests at run time, against the indexed 2.0.0.0 and 1.5.0.0 of two folders.
    shutil.copy(os.path.join(d, "old/util.tvx"), os.path.join(d, "old/util.tvx.keep"))
    table = [("2", True), ("2.0", True), ("=2.0.0.0", True), (">=1.6 <2.1", True), ("<2", True),
             (">=2.1", False), ("1.4", False), ("==2", None), ("> 1", None), ("= 2", None), ("", None), ("x1", None),
             ("256", None)]
    lines = []
    for req, _ in table:
        lines.append('    Console.WriteLine(VM.Import("util", "%s") != nil);' % req)
    write(os.path.join(d, "app_requests.tvs"), "fn Main() {\n" + "\n".join(lines) + "\n    return 0;\n}\n")
    rc, out, err = run(["--libs=libs;old", "app_requests.tvs"], d)
    want = "".join("%s\n" % ("true" if ok else "false") for _, ok in table)
    check(rc == 0 and out.replace("util top level\n", "") == want, "version request table",
          "rc=%d\n%s%s" % (rc, out, err))
    check(err.count("Invalid version request") == 6, "invalid requests are reported", err)
    # One instantiation per (name, version): 2.x and 1.5 each ran their top level once.
    check(out.count("util top level") == 2, "each version instantiated once", out)

    # Paths that try to leave the library folders.
    bad = ["../x", "lib/../../x", "..", "/etc/x", "\\\\x", "C:/x", "c:x", ".x", ".", ""]
    body = "\n".join('    try { VM.Import("%s", "1"); Console.WriteLine("accepted"); } catch (e) { '
                     'Console.WriteLine(e.Code); }' % p.replace("\\", "\\\\") for p in bad)
    write(os.path.join(d, "app_paths.tvs"), "fn Main() {\n" + body + "\n    return 0;\n}\n")
    rc, out, err = run(["app_paths.tvs"], d)
    check(rc == 0 and out == "6\n" * len(bad), "path refusals", "rc=%d\n%s%s" % (rc, out, err))
    check(err.count("Invalid module path: ") == len(bad), "path refusal messages", err)

    # While compiling, the analyzer learns each export's type under the name it is exported
    # as (Greet is exported as Hello): a function read as an int, and an int called, are
    # reported; without the library at hand both pass.
    write(os.path.join(d, "chk.tvs"), """import { Hello, counter } from library("util", ">=2");
fn Main() {
    let n: int = Hello;
    counter(2);
    return n;
}
""")
    rc, out, err = run(["--libs=libs", "--check", "chk.tvs"], d)
    check(rc == 1 and "chk.tvs:3:5: 1000: Type mismatch for 'n'" in err and "'counter' is not a function" in err,
          "compile-time export types", "rc=%d\n%s%s" % (rc, out, err))
    rc, out, err = run(["--check", "chk.tvs"], d)
    check(rc == 0, "untyped imports without the library", "rc=%d\n%s%s" % (rc, out, err))
    # A module text that leaves the library folders is not looked at while compiling either.
    with open(os.path.join(d, "chk.tvs")) as f:
        text = f.read()
    write(os.path.join(d, "chk_up.tvs"), text.replace('library("util"', 'library("x/../util"'))
    rc, out, err = run(["--libs=libs", "--check", "chk_up.tvs"], d)
    check(rc == 0, "no compile-time lookup of a refused path", "rc=%d\n%s%s" % (rc, out, err))

    # The frame limit: a module that imports itself while loading.
    write(os.path.join(d, "rec.tvs"), 'global self = VM.Import("rec", "1");\nglobal x = 1;\nexport { x };\n')
    compile_to(d, "rec.tvs", "libs/rec.tvx")
    write(os.path.join(d, "app_rec.tvs"), 'fn Main() { VM.Import("rec", "1"); return 0; }\n')
    rc, out, err = run(["--libs=libs", "--frames=16", "app_rec.tvs"], d)
    check(rc == 6 and "Exceeded maximum call frames (16) loading module" in err, "frame limit exits 6",
          "rc=%d\n%s%s" % (rc, out, err))

    # A top level that sleeps is waited for: the import sees all of it, from a file and from
    # a bundle.
    write(os.path.join(d, "slow.tvs"), 'global a = Console.WriteLine("slow start");\nglobal t = Fiber.Sleep(20);\n'
          'global b = Console.WriteLine("slow end");\nglobal x = 5;\nexport { x };\n')
    compile_to(d, "slow.tvs", "libs/slow.tvx")
    write(os.path.join(d, "app_slow.tvs"), 'import { x } from library("slow", "1");\n'
          'fn Main() { Console.WriteLine("x=", x); return 0; }\n')
    rc, out, err = run(["--libs=libs", "app_slow.tvs"], d)
    check(rc == 0 and out == "slow start\nslow end\nx=5\n", "sleeping top level", "rc=%d\n%s%s" % (rc, out, err))
    rc, out, err = run(["--compile", "app_slow.tvs", "slow_bundle.tvx", "--bundle=libs/slow.tvx"], d)
    rc, out, err = run(["--exec", "slow_bundle.tvx"], d)
    check(rc == 0 and out == "slow start\nslow end\nx=5\n", "sleeping bundled top level",
          "rc=%d\n%s%s" % (rc, out, err))

    # A module whose top level raises is not registered: a second import runs it again.
    write(os.path.join(d, "boom.tvs"),
          'global a = Console.WriteLine("boom top level");\nglobal b = [1][5];\nglobal x = 1;\nexport { x };\n')
    compile_to(d, "boom.tvs", "libs/boom.tvx")
    write(os.path.join(d, "app_boom.tvs"), """fn Main() {
    iter (i from 1 to 2) {
        try { VM.Import("boom", "1"); Console.WriteLine("imported"); } catch (e) { Console.WriteLine("failed ", e.Code); }
    }
    return 0;
}
""")
    rc, out, err = run(["--libs=libs", "app_boom.tvs"], d)
    check(rc == 0 and out.count("boom top level") == 2 and out.count("failed") == 2 and "imported" not in out,
          "failed module is not registered", "rc=%d\n%s%s" % (rc, out, err))


def bundles(d):
    # The program with its dependency packed in: it runs with the library folder gone, and the
    # dependency's top level comes first.
    write(os.path.join(d, "app_plain.tvs"), app())
    rc, out, err = run(["--compile", "app_plain.tvs", "b.tvx", "--bundle=libs/util.tvx"], d)
    check(rc == 0 and out.startswith("Fingerprint(SHA256): [" + sha(os.path.join(d, "b.tvx"))),
          "bundle written", "rc=%d\n%s%s" % (rc, out, err))
    os.rename(os.path.join(d, "libs"), os.path.join(d, "libs.away"))
    rc, out, err = run(["--exec", "b.tvx"], d)
    check(rc == 0 and out == APP_OUT, "bundle runs without its library folder", "rc=%d\n%s%s" % (rc, out, err))
    with open(os.path.join(d, "b.tvx"), "rb") as f:
        data = f.read()
    check(data[192:194] == b"\x01\x00" and data[194:198] == b"util", "bundle table entry", repr(data[192:200]))
    check(data[194 + 80:194 + 112] == bytes.fromhex(sha(os.path.join(d, "libs.away/util.tvx"))),
          "bundle entry pins the dependency file")

    # Two dependencies ("a;b"): two entries, in order, at increasing offsets right behind the
    # main section; an upper-case ".TVX" stays in the entry's name.
    shutil.copy(os.path.join(d, "libs.away/util.tvx"), os.path.join(d, "libs.away/Other.TVX"))
    rc, out, err = run(["--compile", "app_plain.tvs", "two.tvx", "--bundle=libs.away/util.tvx;libs.away/Other.TVX"], d)
    check(rc == 0, "bundle of two", err)
    with open(os.path.join(d, "two.tvx"), "rb") as f:
        data = f.read()
    main_end = int.from_bytes(data[76:80], "little")
    entries = []
    for i in range(int.from_bytes(data[192:194], "little")):
        e = data[194 + 152 * i:194 + 152 * (i + 1)]
        entries.append((e[:64].rstrip(b"\0").decode(), int.from_bytes(e[68:76], "little"),
                        int.from_bytes(e[76:80], "little")))
    check(len(entries) == 2 and entries[0][0] == "util" and entries[1][0] == "Other.TVX", "entry names",
          repr(entries))
    check(len(entries) == 2 and entries[0][1] == main_end and entries[1][1] == entries[0][1] + entries[0][2] and
          entries[1][1] + entries[1][2] == len(data), "entry offsets", repr((main_end, entries, len(data))))

    # A bundle as a dependency keeps its own dependencies; a bundle imported as a module at
    # run time registers them before its own top level.
    write(os.path.join(d, "mid.tvs"), """import { Add } from library("util", "2");
global banner = Console.WriteLine("mid top level");
fn Twice(x) { return Add(x, x); }
export { Twice };
""")
    os.makedirs(os.path.join(d, "mods"), exist_ok=True)
    rc, out, err = run(["--compile", "mid.tvs", "mods/mid.tvx", "--bundle=libs.away/util.tvx"], d)
    check(rc == 0, "inner bundle", err)
    write(os.path.join(d, "top.tvs"), """import { Twice } from library("mid", "1");
fn Main() { Console.WriteLine(Twice(21)); return 0; }
""")
    rc, out, err = run(["--compile", "top.tvs", "top.tvx", "--bundle=mods/mid.tvx"], d)
    check(rc == 0, "outer bundle", err)
    rc, out, err = run(["--exec", "top.tvx"], d)
    check(rc == 0 and out == "util top level\nmid top level\n42\n", "bundle of a bundle",
          "rc=%d\n%s%s" % (rc, out, err))
    rc, out, err = run(["--libs=mods", "top.tvs"], d)
    check(rc == 0 and out == "util top level\nmid top level\n42\n", "bundle imported as a module",
          "rc=%d\n%s%s" % (rc, out, err))

    # Failures are failures: a missing dependency (4, no output left), a name too long (1).
    rc, out, err = run(["--compile", "app_plain.tvs", "c.tvx", "--bundle=nowhere/util.tvx"], d)
    check(rc == 4 and "[Static] Cannot open dep: nowhere/util.tvx" in err and not os.path.exists(
        os.path.join(d, "c.tvx")) and not os.path.exists(os.path.join(d, "c.tvx.tmp")), "missing dependency",
        "rc=%d\n%s%s" % (rc, out, err))
    write(os.path.join(d, "notvx.tvx"), "x" * 300)
    rc, out, err = run(["--compile", "app_plain.tvs", "c.tvx", "--bundle=notvx.tvx"], d)
    check(rc == 4 and "[Static] Invalid .tvx file: notvx.tvx" in err, "dependency that is no module",
          "rc=%d\n%s%s" % (rc, out, err))
    rc, out, err = run(["--compile", "app_plain.tvs", "a" * 40 + ".tvx", "--bundle=libs.away/util.tvx"], d)
    check(rc == 1 and "Output filename too long" in err, "bundle name too long exits 1",
          "rc=%d\n%s%s" % (rc, out, err))
    os.rename(os.path.join(d, "libs.away"), os.path.join(d, "libs"))

    # Signed dependencies: the table keeps each dependency's signer; --require-signed refuses
    # a bundle with an unsigned dependency even when the bundle itself is signed by a trusted
    # key; a broken dependency signature stops the packing; a changed dependency byte inside
    # a signed bundle breaks the bundle's own signature.
    keys = {"TARVIK_TRUSTED_KEYS": os.path.join(d, "trusted_keys")}
    sign = "--sign=" + SECRET
    rc, out, err = run(["--import-key", "tester", PUBLIC], d, keys)
    check(rc == 0, "import-key", err)
    os.makedirs(os.path.join(d, "signed"), exist_ok=True)
    rc, out, err = run([sign, "--compile", "util.tvs", "signed/util.tvx", "--min-version=2.0"], d, keys)
    check(rc == 0, "signed dependency", err)
    rc, out, err = run([sign, "--compile", "app_plain.tvs", "sb.tvx", "--bundle=signed/util.tvx"], d, keys)
    check(rc == 0, "signed bundle of a signed dependency", err)
    rc, out, err = run(["--require-signed", "--exec", "sb.tvx"], d, keys)
    check(rc == 0 and out == APP_OUT, "signed bundle runs under --require-signed", "rc=%d\n%s%s" % (rc, out, err))
    rc, out, err = run([sign, "--compile", "app_plain.tvs", "ub.tvx", "--bundle=libs/util.tvx"], d, keys)
    check(rc == 0, "signed bundle of an unsigned dependency", err)
    rc, out, err = run(["--require-signed", "--exec", "ub.tvx"], d, keys)
    check(rc == 4 and "[Bundle] Dep 'util' was unsigned when bundled but --require-signed is set" in err and
          "util top level" not in out, "unsigned dependency refused", "rc=%d\n%s%s" % (rc, out, err))
    with open(os.path.join(d, "signed/util.tvx"), "rb") as f:
        signed = bytearray(f.read())
    signed[-3] ^= 1
    with open(os.path.join(d, "broken.tvx"), "wb") as f:
        f.write(signed)
    rc, out, err = run(["--compile", "app_plain.tvs", "c.tvx", "--bundle=broken.tvx"], d, keys)
    check(rc == 4 and "Refusing to bundle dep with a broken signature: broken.tvx" in err, "broken dependency",
          "rc=%d\n%s%s" % (rc, out, err))
    with open(os.path.join(d, "sb.tvx"), "rb") as f:
        bundle = bytearray(f.read())
    bundle[-3] ^= 1
    with open(os.path.join(d, "sb_changed.tvx"), "wb") as f:
        f.write(bundle)
    rc, out, err = run(["--exec", "sb_changed.tvx"], d, keys)
    check(rc == 4 and "INVALID" in err and out == "", "changed dependency byte", "rc=%d\n%s%s" % (rc, out, err))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = ""
    hits = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Handler.hits.append(self.path)
        path = os.path.join(Handler.root, self.path.lstrip("/"))
        if self.path.endswith(".tvx") and os.path.isfile(path):
            with open(path, "rb") as f:
                body = f.read()
            status = 200
        elif self.path == "/tiny.tvx":
            body, status = b"tiny", 200
        else:
            body, status = b"", 404
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)


def https_imports(d):
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True, timeout=600)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Tarvik Test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1")
    write(os.path.join(d, "ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "srv.pem", "-days", "2", "-extfile", "ext.cnf")
    Handler.root = os.path.join(d, "served")
    os.makedirs(Handler.root, exist_ok=True)
    shutil.copy(os.path.join(d, "libs/util.tvx"), os.path.join(Handler.root, "util.tvx"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "srv.pem"), os.path.join(d, "srv.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "https://127.0.0.1:%d" % port
    env = {"SSL_CERT_FILE": os.path.join(d, "ca.pem")}
    digest = sha(os.path.join(d, "libs/util.tvx"))
    try:
        write(os.path.join(d, "net.tvs"), """import { Add } from library("URL/util.tvx", ">=2", "sha256:PIN");
import { Hello } from library("URL/util.tvx", "2");
fn Main() {
    Console.WriteLine(Add(1, 2), " ", Hello("net"));
    Console.WriteLine(VM.Import("URL/util.tvx", "3") == nil);
    Console.WriteLine(VM.Import("URL/missing.tvx", "1") == nil);
    Console.WriteLine(VM.Import("URL/tiny.tvx", "1") == nil);
    Console.WriteLine(VM.Import("HTTPURL/util.tvx", "2") == nil);
    return 0;
}
""".replace("HTTPURL", "http://127.0.0.1:%d" % port).replace("URL", base).replace("PIN", digest))
        Handler.hits = []
        rc, out, err = run(["--verbose", "net.tvs"], d, env)
        out = "".join(line for line in out.splitlines(True) if not line.startswith("[Time]"))
        check(rc == 0 and out == "util top level\n3 hi net\ntrue\ntrue\ntrue\ntrue\n", "https imports",
              "rc=%d\n%s%s" % (rc, out, err))
        check("Loaded HTTP module 'util' v2.0.0.0" in err and "HTTP module cache hit 'util'" in err,
              "second import from the module table", err)
        # The second import is served from the module table; the request for version 3 is
        # not, and downloads again to find the version wanting.
        check(Handler.hits.count("/util.tvx") == 2, "util downloaded for the first import only", repr(Handler.hits))
        check("HTTP module 'util': version 2.0.0.0 does not satisfy '3.0.0.0'" in err, "downloaded version checked",
              err)
        check("Failed to download module '%s/missing.tvx'" % base in err, "download failure reported", err)
        check("response too small to be a module (4 bytes)" in err, "short body refused", err)
        check("Refusing insecure http:// module import 'http://127.0.0.1:%d/util.tvx'" % port in err,
              "plain http refused", err)
        check(not any(h for h in Handler.hits if h not in ("/util.tvx", "/missing.tvx", "/tiny.tvx")),
              "nothing else fetched", repr(Handler.hits))
        # With --unsafe, plain http:// downloads too.
        plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        try:
            write(os.path.join(d, "net_plain.tvs"), 'import { Add } from library("http://127.0.0.1:%d/util.tvx", "2");\n'
                  'fn Main() { Console.WriteLine(Add(20, 22)); return 0; }\n' % plain.server_address[1])
            rc, out, err = run(["--unsafe", "net_plain.tvs"], d, env)
            check(rc == 0 and out == "util top level\n42\n", "plain http with --unsafe", "rc=%d\n%s%s" % (rc, out, err))
        finally:
            plain.shutdown()
        # A wrong pin on a download exits 7.
        write(os.path.join(d, "net_pin.tvs"), 'import { Add } from library("%s/util.tvx", "2", "%s");\n'
              'fn Main() { return 0; }\n' % (base, "0" * 64))
        rc, out, err = run(["net_pin.tvs"], d, env)
        check(rc == 7 and "Library hash mismatch for 'util'" in err, "https pin mismatch exits 7",
              "rc=%d\n%s%s" % (rc, out, err))
        # Without the test CA the server is not trusted.
        rc, out, err = run(["net.tvs"], d, {"SSL_CERT_FILE": os.path.join(d, "srv.key")})
        check("Failed to download module" in err, "untrusted server refused", "rc=%d\n%s%s" % (rc, out, err))
    finally:
        server.shutdown()


def main():
    with tempfile.TemporaryDirectory() as d:
        local_modules(d)
        bundles(d)
        https_imports(d)
    if failures:
        for f in failures:
            print("FAIL:", f)
        sys.exit(1)
    print("all module checks passed")


main()
