"""The README's facade example, built from an installed tree as the README
says (the CMake package, and pkg-config with an rpath) and run: it accepts
mail for example.org into a directory it makes, one file per message, refuses
other recipients, and says why when it cannot listen.

    readme_example_test.py SOURCE_DIR BUILD_DIR SCRATCH_DIR LIBDIR
"""
import os
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import time


def run(*args, **kwargs):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kwargs)


def readme_example(source):
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## How a host uses it"):]
    match = re.search(r"```cpp\n(.*?)```", section, re.S)
    return match.group(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError("the example ended: " + process.stderr.read().decode())
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("the example never listened")


def check_program(program, scratch, env):
    mail = os.path.join(scratch, "run-" + os.path.basename(os.path.dirname(program)), "mail", "new")
    port = free_port()
    server = subprocess.Popen([program, mail, str(port)], env=env, stderr=subprocess.PIPE)
    try:
        wait_listening(port, server)
        bodies = [b"Subject: one\r\n\r\nfirst\r\n", b"Subject: two\r\n\r\nsecond\r\n"]
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as client:
            for body in bodies:
                refused = client.sendmail("me@example.net", ["you@example.org"], body)
                assert refused == {}, refused
            try:
                client.sendmail("me@example.net", ["them@elsewhere.net"], b"third\r\n")
                raise AssertionError("a recipient outside example.org was taken")
            except smtplib.SMTPRecipientsRefused as e:
                code, _ = e.recipients["them@elsewhere.net"]
                assert code == 550, e.recipients

        names = sorted(os.listdir(mail))
        assert len(names) == 2 and all(n.endswith(".eml") for n in names), names
        stored = sorted(open(os.path.join(mail, n), "rb").read() for n in names)
        assert stored == sorted(bodies), stored

        # A second one on the same port says why it cannot start.
        second = subprocess.run([program, mail, str(port)], env=env, capture_output=True,
                                timeout=20)
        assert second.returncode == 1, second
        said = second.stderr.decode()
        assert f"cannot listen on 127.0.0.1:{port}" in said and "Could not bind" in said, said
    finally:
        server.terminate()
        server.wait(timeout=10)


def main():
    source, build, scratch, libdir = sys.argv[1:5]
    shutil.rmtree(scratch, ignore_errors=True)
    prefix = os.path.join(scratch, "prefix")
    run("cmake", "--install", build, "--prefix", prefix)

    code = readme_example(source)
    assert len(code.splitlines()) <= 20, "the README's example grew past 20 lines"
    project = os.path.join(scratch, "project")
    os.makedirs(project)
    with open(os.path.join(project, "receive_mail.cpp"), "w", encoding="utf-8") as f:
        f.write(code)
    with open(os.path.join(project, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\n"
                "project(receive_mail CXX)\n"
                "find_package(ovtSmtpSrv CONFIG REQUIRED)\n"
                "add_executable(receive-mail receive_mail.cpp)\n"
                "target_link_libraries(receive-mail PRIVATE ovtSmtpSrv::ovtSmtpSrv)\n")

    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    cmake_build = os.path.join(scratch, "with-cmake")
    run("cmake", "-S", project, "-B", cmake_build, "-G", "Ninja",
        "-DCMAKE_PREFIX_PATH=" + prefix, env=env)
    run("cmake", "--build", cmake_build, env=env)

    # The README's pkg-config line, with the rpath a prefix of one's own needs.
    pc_env = dict(env, PKG_CONFIG_PATH=os.path.join(prefix, libdir, "pkgconfig"))
    with_pc = os.path.join(scratch, "with-pkg-config")
    os.makedirs(with_pc)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "ovtSmtpSrv"], env=pc_env,
                           check=True, capture_output=True, text=True).stdout.split()
    rpath = subprocess.run(["pkg-config", "--variable=libdir", "ovtSmtpSrv"], env=pc_env,
                           check=True, capture_output=True, text=True).stdout.strip()
    run("c++", "-o", os.path.join(with_pc, "receive-mail"),
        os.path.join(project, "receive_mail.cpp"), *flags, "-Wl,-rpath," + rpath, env=env)

    for program in (os.path.join(cmake_build, "receive-mail"),
                    os.path.join(with_pc, "receive-mail")):
        check_program(program, scratch, env)
    print("the README example works from the installed tree")


if __name__ == "__main__":
    main()
