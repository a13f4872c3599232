"""The kit of the end-to-end tests: what every test that runs the real program uses.

    lab.py            throwaway lab networks in namespaces, their hosts and peers, and the
                      program in a lab host
    program.py        the real program started, driven over its page address and ended,
                      wherever it runs (a lab host, the installed packages, Wine)
    scenes.py         set-ups that several tests build: peers, devices and networks
    startup_line.json the form of the program's start-up line, read here and by
                      tests/browser/program.mjs
    peers/            the lab's own responders and servers, run as programs inside lab
                      hosts (lab.start_peer); each imports its siblings from its own folder

It is found through PYTHONPATH naming tests/ (CTest sets it; HACKING.md, "Tests").
"""
