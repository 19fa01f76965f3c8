#!/usr/bin/env python3
"""What the built launcher holds: a 64-bit GUI-subsystem PE that imports only DLLs of Windows
itself, with its manifest, version information and icon as resources.

Usage: exe_test.py LAUNCHER.exe ICON.ico
"""

import re
import sys
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import release_support as support

# DLLs that ship with every Windows 10 and 11. The launcher links its C++ runtime statically;
# a DLL of mingw-w64's (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) or of the Universal CRT
# would not be on the user's machine. Add a DLL here only if Windows itself ships it.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "shell32.dll", "msvcrt.dll"}

# What only a thread library calls: mingw-w64's POSIX thread model links winpthread into every
# exe (some 26 KB), whose thread code suspends, inspects and reprioritises threads. The
# launcher runs one thread and is built with the Win32 model, which needs none of it.
THREAD_LIBRARY_IMPORTS = {"kernel32.dll:" + name for name in (
    "SuspendThread", "ResumeThread", "GetThreadContext", "SetThreadContext", "SetThreadPriority",
    "GetThreadPriority", "SetProcessAffinityMask")}

IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100

WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = "3", "14", "16", "24"


class PortableExecutable(unittest.TestCase):
    def setUp(self):
        self.headers = support.pe_headers(LAUNCHER)

    def test_is_a_gui_subsystem_x86_64_pe32_plus(self):
        self.assertEqual(self.headers["format"], "pei-x86-64")
        self.assertEqual(self.headers["magic"], "020b (PE32+)")
        self.assertEqual(self.headers["subsystem"], "00000002 (Windows GUI)")
        self.assertGreaterEqual(self.headers["subsystem_version"], (6, 0))

    def test_imports_only_windows_system_dlls(self):
        self.assertIn("kernel32.dll", {dll.lower() for dll in self.headers["dlls"]})
        others = sorted(dll for dll in self.headers["dlls"] if dll.lower() not in SYSTEM_DLLS)
        self.assertEqual(others, [], f"{LAUNCHER.name} imports DLLs outside Windows")

    def test_links_no_thread_library(self):
        self.assertEqual(sorted(self.headers["imports"] & THREAD_LIBRARY_IMPORTS), [],
                         f"{LAUNCHER.name} holds a thread library")
        self.assertIn("kernel32.dll:CreateProcessW", self.headers["imports"])
        # The link map beside a launcher of this build tree names each library member linked.
        link_map = LAUNCHER.with_suffix(".map").read_text(errors="replace")
        members = sorted(set(re.findall(r"\S*lib(?:win)?pthread\S*", link_map)))
        self.assertEqual(members, [], f"{LAUNCHER.name} links the thread library")

    def test_loads_at_a_random_address_with_no_executable_data(self):
        flags = self.headers["dll_characteristics"]
        self.assertTrue(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, hex(flags))
        self.assertTrue(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT, hex(flags))


class Resources(unittest.TestCase):
    def test_manifest_is_the_process_manifest(self):
        # Windows reads an exe's manifest from resource 1 of type 24 only.
        self.assertIn((RT_MANIFEST, "1"), support.resource_list(LAUNCHER))
        root = ElementTree.fromstring(support.resource(LAUNCHER, RT_MANIFEST))
        self.assertEqual(root.tag, ASM_V1 + "assembly")

        levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
        self.assertEqual(levels, ["asInvoker"])
        supported = [e.get("Id") for e in root.iter(COMPATIBILITY + "supportedOS")]
        self.assertEqual(supported, [WINDOWS_10_AND_11])
        # No side-by-side dependency, such as common controls 6: the launcher has no window.
        self.assertEqual(list(root.iter(ASM_V1 + "dependency")), [])

    def test_version_information(self):
        info = support.version_info(LAUNCHER)
        numbers = tuple(int(n) for n in support.VERSION.split(".")) + (0, 0, 0)
        self.assertEqual(info["file_version"], numbers[:4])
        self.assertEqual(info["product_version"], numbers[:4])
        self.assertEqual(info["file_type"], 1)  # VFT_APP
        self.assertEqual(info["strings"], {
            "CompanyName": support.PUBLISHER,
            "ProductName": "Vimo",
            "FileDescription": "Vimo workspace launcher",
            "ProductVersion": support.VERSION,
            "FileVersion": support.VERSION,
            "InternalName": LAUNCHER.stem,
            "OriginalFilename": LAUNCHER.name,
        })

    def test_icon_holds_every_image_of_the_icon_file(self):
        resources = support.resource_list(LAUNCHER)
        self.assertEqual([r for r in resources if r[0] == RT_GROUP_ICON], [(RT_GROUP_ICON, "1")])
        expected = support.icon_images(ICON.read_bytes())
        self.assertEqual(len([r for r in resources if r[0] == RT_ICON]), len(expected))
        self.assertEqual(support.icon_images(support.resource(LAUNCHER, RT_GROUP_ICON, raw=False)),
                         expected)


if __name__ == "__main__":
    LAUNCHER, ICON = Path(sys.argv[1]), Path(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
