#!/usr/bin/env python3
"""The configure-time checks of the build settings (cmake/VimoSettingsChecks.cmake) and the
VIMO_TENANT shorthand, through real configures of the project in scratch build trees."""

import re
import shutil
import unittest

import release_support as support

URL = "VIMO_DEFAULT_URL"
DOMAIN = "VIMO_BASE_DOMAIN"
TENANT_BUILD = "VIMO_TENANT_BUILD"
TENANT = "VIMO_TENANT"
LONG_LABEL = "a" * 64
# 4 labels of 63 and one of 2: 4 * 64 + 2 = 258 characters.
LONG_NAME = ("b" * 63 + ".") * 4 + "cc"

# (settings, fragments of the error or warning, in CMake's message text)
REJECTED = [
    ({URL: "http://dorun.vimo.example.com"}, ['VIMO_DEFAULT_URL is "http://dorun.vimo.example.com"', 'does not start with "https://"']),
    ({URL: " https://dorun.vimo.example.com"}, ['VIMO_DEFAULT_URL is " https://dorun.vimo.example.com"', 'does not start with "https://"']),
    ({URL: "HTTPS://dorun.vimo.example.com"}, ['does not start with "https://"']),
    ({URL: "https://dorun.vimo.example.com/"}, ['VIMO_DEFAULT_URL is "https://dorun.vimo.example.com/"', "nothing may follow the host name"]),
    ({URL: "https://dorun.vimo.example.com/app"}, ["nothing may follow the host name"]),
    ({URL: "https://dorun.vimo.example.com:8443"}, ["nothing may follow the host name"]),
    ({URL: "https://dorun.vimo.example.com?ref=1"}, ["nothing may follow the host name"]),
    ({URL: "https://me@dorun.vimo.example.com"}, ["nothing may follow the host name"]),
    ({URL: "https://"}, ['VIMO_DEFAULT_URL is "https://"', "the host name is empty"]),
    ({URL: "https://dorun..example.com"}, ['the host name has an empty label ("..")']),
    ({URL: "https://.vimo.example.com"}, ["the host name starts or ends with '.'"]),
    ({URL: "https://vimo.example.com."}, ["the host name starts or ends with '.'"]),
    ({URL: "https://-dorun.vimo.example.com"}, ["the label \"-dorun\" starts or ends with '-'"]),
    ({URL: "https://dorun.vimo-.example.com"}, ["the label \"vimo-\" starts or ends with '-'"]),
    ({URL: "https://do_run.vimo.example.com"}, ["a character other than letters, digits, '-' and '.'"]),
    ({URL: "https://dörun.vimo.example.com"}, ["a character other than letters, digits, '-' and '.'"]),
    ({URL: "https://dorun .vimo.example.com"}, ["a character other than letters, digits, '-' and '.'"]),
    ({URL: "https://dorun;x.example.com"}, ["a character other than letters, digits, '-' and '.'"]),
    ({URL: f"https://{LONG_LABEL}.example.com"}, [f'the label "{LONG_LABEL}" is 64 characters long, more than 63']),
    ({URL: f"https://{LONG_NAME}"}, ["the host name is 258 characters long, more than 253"]),
    ({URL: "https://10.0.0.1"}, ['the last label "1" is all digits']),
    ({DOMAIN: ""}, ['VIMO_BASE_DOMAIN is ""', "the host name is empty"]),
    ({DOMAIN: ".vimo.example.com"}, ['VIMO_BASE_DOMAIN is ".vimo.example.com"', "starts or ends with '.'", "no dot at either end"]),
    ({DOMAIN: "vimo.example.com."}, ["starts or ends with '.'"]),
    ({DOMAIN: "vimo..example.com"}, ["an empty label"]),
    ({DOMAIN: "https://vimo.example.com"}, ['a domain is no address: leave out "https://"']),
    ({DOMAIN: "vimo example.com"}, ["a character other than letters"]),
    # A tenant build opens https://<slug>.<base domain> and nothing else.
    ({TENANT_BUILD: "1", DOMAIN: "corp.example"}, ['VIMO_TENANT_BUILD is 1, but VIMO_DEFAULT_URL "https://start.vimo.example.com" is not "https://<slug>.corp.example"']),
    ({TENANT_BUILD: "1", URL: "https://dorun.example.com"}, ['is not "https://<slug>.vimo.example.com"']),
    ({TENANT_BUILD: "1", URL: "https://vimo.example.com"}, ['is not "https://<slug>.vimo.example.com"']),
    ({TENANT_BUILD: "1", URL: "https://a.b.vimo.example.com"}, ['is not "https://<slug>.vimo.example.com"']),
    ({TENANT_BUILD: "1", URL: "https://DoRun.vimo.example.com"}, ['is not "https://<slug>.vimo.example.com"']),
    ({TENANT_BUILD: "1", URL: "https://dorun.vimo.example.com.evil.example"}, ['is not "https://<slug>.vimo.example.com"']),
    ({TENANT_BUILD: "1", URL: "https://dorunvimo.example.com", DOMAIN: "vimo.example.com"}, ['is not "https://<slug>.vimo.example.com"']),
    # Every broken rule at once, not only the first.
    ({URL: "http://x", DOMAIN: "x."}, ["VIMO_DEFAULT_URL is", "VIMO_BASE_DOMAIN is", "2 build setting(s) broke the rules"]),
    ({TENANT: "DoRun"}, ['VIMO_TENANT is "DoRun": a tenant slug is 1 to 63 of a-z, 0-9 and \'-\'']),
    ({TENANT: "-dorun"}, ['VIMO_TENANT is "-dorun"']),
    ({TENANT: "dorun-"}, ['VIMO_TENANT is "dorun-"']),
    ({TENANT: "do.run"}, ['VIMO_TENANT is "do.run"']),
    ({TENANT: "do run"}, ['VIMO_TENANT is "do run"']),
    ({TENANT: LONG_LABEL}, [f'VIMO_TENANT is "{LONG_LABEL}"']),
    # VIMO_TENANT sets the address: another one alongside it is a contradiction.
    ({TENANT: "dorun", URL: "https://acme.vimo.example.com"}, ['VIMO_TENANT is "dorun", which sets VIMO_DEFAULT_URL to "https://dorun.vimo.example.com", but VIMO_DEFAULT_URL is "https://acme.vimo.example.com"']),
    # The skip switch is for the three settings; VIMO_TENANT names the exe and stays checked.
    ({TENANT: "do/run", "VIMO_SKIP_SETTINGS_CHECKS": "ON"}, ['VIMO_TENANT is "do/run"']),
    ({"VIMO_ICON": "/nonexistent/vimo.ico"}, ['VIMO_ICON is "/nonexistent/vimo.ico", which is no file']),
    ({"VIMO_ICON": "{source}/resources/vimo-icon.svg"}, ["which is no Windows icon (.ico) file"]),
    # The package's text is Windows-1252: no Greek, and nothing that looks like a space.
    ({"VIMO_PUBLISHER": "Ωmega Corp"}, ['VIMO_PUBLISHER is "Ωmega Corp": a publisher is 1 to 128 bytes of printable Windows-1252 characters']),
    ({"VIMO_PUBLISHER": "Vimo\u00a0Corp"}, ["a publisher is 1 to 128 bytes of printable Windows-1252"]),
    ({"VIMO_PUBLISHER": "Vimo\u200bCorp"}, ["a publisher is 1 to 128 bytes of printable Windows-1252"]),
    ({"VIMO_PUBLISHER": "é" * 65}, ["VIMO_PUBLISHER is 130 bytes long in UTF-8, more than 128"]),
]

# (CMake drops white space at the end of a -D value, so none is tried there.)
WARNED = [
    ({TENANT_BUILD: value}, [f'VIMO_TENANT_BUILD is "{value}": only 1 makes a tenant build, so this is an ordinary build'])
    for value in ["yes", "true", "01", " 1", "2"]
]

ACCEPTED = [
    {},
    {TENANT_BUILD: "0"},
    {TENANT_BUILD: ""},
    {TENANT_BUILD: "1", URL: "https://dorun.vimo.example.com"},
    {TENANT_BUILD: "1", URL: "https://do-run-2.vimo.example.com"},
    {TENANT_BUILD: "1", URL: "https://dorun.corp.example", DOMAIN: "corp.example"},
    {URL: "https://Start.Vimo.Example.COM"},
    {URL: "https://xn--drun-5qa.vimo.example.com"},
    {URL: "https://localhost", DOMAIN: "localhost"},
    {URL: "https://1password.example.com", DOMAIN: "0.example.com"},
    {URL: f"https://{'a' * 63}.example.com"},
    {URL: f"https://{LONG_NAME[:253].rstrip('.')}"},
    {TENANT: "dorun", URL: "https://dorun.vimo.example.com"},
    {TENANT: "dorun", TENANT_BUILD: "0"},
    {"VIMO_ICON": "{source}/resources/vimo.ico"},
    {"VIMO_PUBLISHER": "Müller Société & Œuvre € GmbH"},
]


def definitions(settings):
    return [f"-D{name}={value.replace('{source}', str(support.SOURCE_DIR))}"
            for name, value in settings.items()]


def generated_settings(build_dir):
    """The literals that the configure wrote for the launcher Vimo."""
    # The launcher's own data unit holds its address and names its kind and its shared code,
    # whose constant the base domain is.
    header = (build_dir / "Vimo-settings/launcher_data.cpp").read_text()
    shared = re.search(r"(vimo_shared_\w+)\.", header).group(1)
    header += (build_dir / shared / "launcher/base_domain.h").read_text()
    literals = dict(re.findall(r"(defaultURL|baseDomain|tenantBuild)(?:\[\])? = (\".*?\");", header))
    resources = (build_dir / "Vimo-settings/launcher.rc").read_text()
    literals["OriginalFilename"] = re.search(r'"OriginalFilename", (".*?")', resources).group(1)
    return literals


class SettingsChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.fresh_work_dir()

    def configure(self, settings, fresh=True):
        return support.configure(self.work / "build", *definitions(settings), fresh=fresh)

    def test_bad_values_stop_the_configure_naming_setting_and_rule(self):
        for settings, fragments in REJECTED:
            with self.subTest(settings=settings):
                result = self.configure(settings)
                self.assertNotEqual(result.returncode, 0, support.output_of(result))
                errors = support.flat(result.stderr)
                for fragment in fragments:
                    self.assertIn(fragment, errors)

    def test_other_tenant_build_values_warn_and_build_an_ordinary_launcher(self):
        for settings, fragments in WARNED:
            with self.subTest(settings=settings):
                result = self.configure(settings)
                self.assertEqual(result.returncode, 0, support.output_of(result))
                self.assertIn("CMake Warning", result.stderr)
                for fragment in fragments:
                    self.assertIn(fragment, support.flat(result.stderr))
                self.assertIn("Vimo.exe, an ordinary build", result.stdout)

    def test_good_values_configure_without_a_word(self):
        for settings in ACCEPTED:
            with self.subTest(settings=settings):
                result = self.configure(settings)
                self.assertEqual(result.returncode, 0, support.output_of(result))
                self.assertNotIn("VIMO_", result.stderr)

    def test_skip_switch_compiles_any_values_in(self):
        result = self.configure({URL: "http://x/ y", DOMAIN: ".d.", TENANT_BUILD: "yes",
                                 "VIMO_SKIP_SETTINGS_CHECKS": "ON"})
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("VIMO_SKIP_SETTINGS_CHECKS is ON", support.flat(result.stderr))
        self.assertNotIn("VIMO_TENANT_BUILD is", result.stderr)
        self.assertEqual(generated_settings(self.work / "build"), {
            "defaultURL": r'"http://x/\040y"', "baseDomain": '".d."',
            "tenantBuild": '"yes"', "OriginalFilename": '"Vimo.exe"'})

    def test_tenant_makes_a_tenant_build_of_its_own_address(self):
        result = self.configure({TENANT: "dorun"})
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("Vimo-dorun.exe, a tenant build of https://dorun.vimo.example.com",
                      result.stdout)
        self.assertEqual(generated_settings(self.work / "build"), {
            "defaultURL": '"https://dorun.vimo.example.com"',
            "baseDomain": '"vimo.example.com"', "tenantBuild": '"1"',
            "OriginalFilename": '"Vimo-dorun.exe"'})

    def test_tenant_follows_the_base_domain(self):
        result = self.configure({TENANT: "dorun", DOMAIN: "corp.example.net"})
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual(generated_settings(self.work / "build")["defaultURL"],
                         '"https://dorun.corp.example.net"')

    def test_tenant_can_change_and_go_in_one_build_tree(self):
        # The derived address stays out of the cache: switching tenants, or back to an
        # ordinary build, needs no other setting undone.
        build = self.work / "build"
        for settings, url, tenant_build, name in [
            ({TENANT: "dorun"}, "dorun.vimo.example.com", '"1"', '"Vimo-dorun.exe"'),
            ({TENANT: "acme"}, "acme.vimo.example.com", '"1"', '"Vimo-acme.exe"'),
            ({TENANT: ""}, "start.vimo.example.com", '"0"', '"Vimo.exe"'),
        ]:
            with self.subTest(settings=settings):
                result = self.configure(settings, fresh=settings[TENANT] == "dorun")
                self.assertEqual(result.returncode, 0, support.output_of(result))
                literals = generated_settings(build)
                self.assertEqual(literals["defaultURL"], f'"https://{url}"')
                self.assertEqual(literals["tenantBuild"], tenant_build)
                self.assertEqual(literals["OriginalFilename"], name)


class SettingsOfOneBuild(unittest.TestCase):
    def test_a_setting_given_to_tools_build_applies_to_that_build_only(self):
        """tools/build and tools/test share build/windows: a tenant build must leave nothing in
        its cache that makes the next plain tools/build, or the tests, build a tenant's exe.
        A tree already configured with the same settings is not configured again; one that
        anything else configured since, is."""
        work = support.fresh_work_dir()
        checkout = work / "checkout"
        shutil.copytree(support.SOURCE_DIR, checkout, symlinks=True, ignore=support.not_sources)
        build = checkout / "build/windows"
        by_hand = [support.CMAKE, "--preset", "windows", "-DVIMO_TENANT=dorun"]
        # (a configure by hand first, tools/build's arguments, its exe, the exe's tenant
        # build setting, whether it configured)
        for first, arguments, exe, tenant_build, configured in [
            (None, ["-DVIMO_TENANT=dorun", "-DVIMO_BASE_DOMAIN=corp.example.net"],
             "Vimo-dorun.exe", '"1"', True),
            (None, [], "Vimo.exe", '"0"', True),
            (None, [], "Vimo.exe", '"0"', False),
            (by_hand, [], "Vimo.exe", '"0"', True),
        ]:
            with self.subTest(first=first, arguments=arguments):
                if first:
                    result = support.run(first, cwd=checkout)
                    self.assertEqual(result.returncode, 0, support.output_of(result))
                result = support.run([checkout / "tools/build", *arguments], cwd=checkout)
                self.assertEqual(result.returncode, 0, support.output_of(result))
                self.assertIn(f"Built: {build / exe}", result.stdout)
                self.assertEqual("-- Configuring done" in result.stdout, configured,
                                 result.stdout)
                literals = generated_settings(build)
                self.assertEqual(literals["tenantBuild"], tenant_build)
        self.assertEqual(literals["defaultURL"], '"https://start.vimo.example.com"')
        self.assertEqual(literals["baseDomain"], '"vimo.example.com"')


if __name__ == "__main__":
    unittest.main(verbosity=2)
