"""The release tools of the Vimo launcher, as one package.

What every tool shares:
    voice      every message, the exit statuses, the output's form (terminal, CI logs), and
               Unreadable: the one refusal of every reader of a stranger's format
    runner     every outside program: time limits, process groups, clean-up on signals
    jobs       work on many things at once, in threads that wait for their programs
    reader     the one way into a stranger's folder; layout: what such a folder may hold
    dist       the output folder: replaced whole, and only when it holds nothing else
    anonymous  the masker of tenant names (VIMO_ANONYMOUS_LOG=1)
    cli        the front every tool runs in (and its secrets); startup: its first moment
    der        DER read by position, for signatures and certificates (authenticode: an
               Authenticode signature accounted for whole)
    settings   the launcher's -D settings; buildinfo: BUILDINFO as typed data

Each tool, with the modules that are its own:
    tools/build-tenants   build_tenants; tenants (the list), build (the build root, its lock,
                          CMake and ninja), signing (osslsigncode), sign_command (signatures
                          made through a signing command), pkcs11 (a token's labels)
    tools/merge-release   merge; certificates (a part's signing certificate)
    tools/verify-release  verify; checks, contents (what the launchers and packages hold),
                          signatures (osslsigncode and sbverify), trust, rebuild, receipts
    tools/package-data    package_data; msi_tables (a package read in one pass, in process:
                          its tables, folder tree and cabinet, also for the quick check and
                          the merge)
    tools/make-msi        msi; compound (the compound file, read as the installer reads it,
                          within bounds, or refused; rewritten in place; also the reader
                          under msi_tables and a package's signature)
    tools/ci-release      delivery (the CI examples' version from the tag, their archives and
                          delivery batches)

The tools in tools/ are each a few lines that run their module here.
"""
