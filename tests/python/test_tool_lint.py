"""`mervel-tool lint`: a table of descriptions and the findings each gives (severity, code, pointer,
and the "did you mean" where a name is near a known one); envelopes (order, encoding, what a
description cannot hold, a try-each of one alternative); templates; the JSON form; exit codes."""
import json
import re

import cbor2
import pytest

from cddl_support import EXTENDED, problems
from conftest import REPO
from test_tool_build import ACCEPTED, CHECKS, DIGEST, VENDOR, conformance_problems, description, mervel_envelope, tool

EXAMPLES_OK = ACCEPTED  # every description build accepts lints without errors
COMPONENTS_2 = (("00",), ("01",))

# (name, description, [(severity, code, pointer)], words the first finding's message holds)
TABLE = [
    ("clean", description(sequences={"payload-installation": [
        {"suit-directive-override-parameters": {"uri": "https://x", "image-digest": DIGEST}},
        {"suit-directive-fetch": 15}, {"suit-condition-image-match": 15}]}), [], None),
    ("not an object", [1], [("error", "invalid-value", "")], "a description is a JSON object"),
    ("missing members", {"version": 1}, [("error", "missing-member", "/sequence-number"),
                                         ("error", "missing-member", "/suit-common")], "add the member"),
    ("version as text", {**description(), "version": "1"}, [("error", "invalid-value", "/version")], "write 1"),
    ("manifest version 2", {**description(), "version": 2}, [("error", "manifest-version", "/version")],
     "version 1 only"),
    ("sequences", {**description(), "sequences": {"suit-invoke": [{"suit-directive-invoke": 15}]}},
     [("error", "unknown-member", "/sequences")], 'did you mean "sequence"?'),
    ("set-version", {**description(), "set-version": [1, 2]}, [("error", "unknown-member", "/set-version")],
     'did you mean "suit-set-version"?'),
    ("sequence at the top", {**description(), "suit-invoke": [{"suit-directive-invoke": 15}]},
     [("error", "unknown-member", "/suit-invoke")], 'command sequences go into "sequence"'),
    ("common member", {**description(), "suit-common": {**description()["suit-common"], "components": []}},
     [("error", "unknown-member", "/suit-common/components")], 'did you mean "suit-components"?'),
    ("sequence name", description(sequences={"payload-install": [{"suit-directive-invoke": 15}]}),
     [("error", "unknown-sequence", "/sequence/payload-install")], 'did you mean "payload-installation"?'),
    ("command name", description(sequences={"suit-invoke": [{"suit-directive-fech": 15}]}),
     [("error", "unknown-command", "/sequence/suit-invoke/0/suit-directive-fech")],
     'did you mean "suit-directive-fetch"?'),
    ("parameter as a command", description(sequences={"suit-invoke": [{"uri": "x"}]}),
     [("error", "unknown-command", "/sequence/suit-invoke/0/uri")], '"uri" is a parameter'),
    ("parameter name", description(shared=CHECKS + [{"suit-directive-override-parameters": {"vendorid": VENDOR}}]),
     [("error", "unknown-parameter", "/suit-common/suit-shared-sequence/3/suit-directive-override-parameters/vendorid")],
     'did you mean "vendor-id"?'),
    ("two commands in one entry", description(sequences={"suit-invoke": [
        {"suit-directive-invoke": 15, "suit-directive-fetch": 15}]}),
     [("error", "command-entry", "/sequence/suit-invoke/0")], "exactly one member"),
    ("empty components", description(components=()),
     [("error", "empty-components", "/suit-common/suit-components")], "at least one component"),
    ("empty shared sequence", description(shared=[]),
     [("error", "empty-sequence", "/suit-common/suit-shared-sequence")], "at least one command"),
    ("empty sequence", description(sequences={"suit-load": []}),
     [("error", "empty-sequence", "/sequence/suit-load")], "at least one command"),
    ("directive in the shared sequence", description(shared=CHECKS + [{"suit-directive-invoke": 15}]),
     [("error", "shared-directive", "/suit-common/suit-shared-sequence/3/suit-directive-invoke")],
     "may not stand in the shared sequence"),
    ("custom command", description(sequences={"suit-invoke": [{"suit-command-custom": {"a": 1}}]}),
     [("error", "custom-command", "/sequence/suit-invoke/0/suit-command-custom")], "command code 9"),
    ("policy bits", description(shared=CHECKS + [{"suit-condition-class-identifier": 31}]),
     [("error", "policy-bits", "/suit-common/suit-shared-sequence/3/suit-condition-class-identifier")],
     "bits above the four"),
    ("component index", description(shared=CHECKS + [{"suit-directive-set-component-index": 3}]),
     [("error", "component-index", "/suit-common/suit-shared-sequence/3/suit-directive-set-component-index")],
     "beyond the 1 component"),
    ("source component", description(sequences={"suit-load": [
        {"suit-directive-override-parameters": {"source-component": 1}}, {"suit-directive-copy": 15}]}),
     [("error", "component-index", "/sequence/suit-load/0/suit-directive-override-parameters/source-component")],
     "component index 1"),
    ("try-each of one", description(sequences={"suit-invoke": [
        {"suit-directive-try-each": [[{"suit-directive-invoke": 15}], None]}]}),
     [("error", "try-each-alternatives", "/sequence/suit-invoke/0/suit-directive-try-each")], "at least two"),
    ("version shorthand without values", description(sequences={"suit-invoke": [
        {"suit-condition-version": {"comparison": "equal", "value": []}}]}),
     [("error", "try-each-alternatives", "/sequence/suit-invoke/0/suit-condition-version/value")], "at least one"),
    ("version shorthand of one", description(sequences={"suit-invoke": [
        {"suit-condition-version": {"comparison": "lesser", "value": [[2]]}}]}),
     [("note", "version-shorthand-single", "/sequence/suit-invoke/0/suit-condition-version")],
     "not as a try-each of one alternative"),
    ("comparison name", description(sequences={"suit-invoke": [
        {"suit-condition-version": {"comparison": "greater-equals", "value": [[1], [2]]}}]}),
     [("error", "invalid-value", "/sequence/suit-invoke/0/suit-condition-version/comparison")],
     'did you mean "greater-equal"?'),
    ("empty version", description(shared=CHECKS + [{"suit-directive-override-parameters": {
        "version": {"comparison": "equal", "value": []}}}]),
     [("error", "empty-version", "/suit-common/suit-shared-sequence/3/suit-directive-override-parameters/version/value")],
     "at least one integer"),
    ("empty parameters", description(shared=CHECKS + [{"suit-directive-override-parameters": {}}]),
     [("error", "empty-parameters", "/suit-common/suit-shared-sequence/3/suit-directive-override-parameters")],
     "at least one parameter"),
    ("digest length", description(shared=CHECKS + [{"suit-directive-override-parameters": {
        "image-digest": {"algorithm": "sha512", "digest": "00" * 32}}}]),
     [("error", "digest-length",
       "/suit-common/suit-shared-sequence/3/suit-directive-override-parameters/image-digest/digest")],
     "a sha512 digest has 64 bytes, this one has 32"),
    ("digest algorithm", description(shared=CHECKS + [{"suit-directive-override-parameters": {
        "image-digest": {"algorithm": "sha-256", "digest": "00" * 32}}}]),
     [("error", "invalid-value",
       "/suit-common/suit-shared-sequence/3/suit-directive-override-parameters/image-digest/algorithm")],
     'did you mean "sha256"?'),
    ("image-match without a digest", description(sequences={"image-validation": [{"suit-condition-image-match": 15}]}),
     [("warning", "image-match-no-digest", "/sequence/image-validation/0/suit-condition-image-match")],
     '"image-digest", which is not set for component 0'),
    ("fetch without a uri", description(sequences={"payload-fetch": [{"suit-directive-fetch": 15}]}),
     [("warning", "fetch-no-uri", "/sequence/payload-fetch/0/suit-directive-fetch")], '"uri", which is not set'),
    ("uri and digest set in the shared sequence", description(
        shared=CHECKS + [{"suit-directive-override-parameters": {"uri": "https://x", "image-digest": DIGEST}}],
        sequences={"payload-fetch": [{"suit-directive-fetch": 15}, {"suit-condition-image-match": 15}]}), [], None),
    ("uri set in another try-each branch", description(sequences={"payload-fetch": [
        {"suit-directive-try-each": [[{"suit-directive-override-parameters": {"uri": "https://a"}}],
                                     [{"suit-directive-override-parameters": {"uri": "https://b"}}]]},
        {"suit-directive-fetch": 15}]}), [], None),
    ("unused component", description(components=COMPONENTS_2, shared=[{"suit-directive-set-component-index": 0}] + CHECKS),
     [("warning", "unused-component", "/suit-common/suit-components/1")], "component 1 is selected by no sequence"),
    ("component used as a source", description(components=COMPONENTS_2, shared=[
        {"suit-directive-set-component-index": 0}, *CHECKS,
        {"suit-directive-override-parameters": {"source-component": 1}}]), [], None),
    ("every fault at once", {"version": 3, "sequence-number": 1, "sequences": {},
                             "suit-common": {"suit-components": [], "suit-shared-sequence": []}},
     [("error", "manifest-version", "/version"), ("error", "unknown-member", "/sequences"),
      ("error", "empty-components", "/suit-common/suit-components"),
      ("error", "empty-sequence", "/suit-common/suit-shared-sequence")], None),
]


# The members of mervel-tool's extended descriptions (the rest of SUIT), as TABLE.
DEPENDENCY = {"suit-dependencies": {"1": {"dependency-prefix": ["00"]}}}
PROCESS = [{"suit-directive-set-component-index": 1}, {"suit-directive-process-dependency": 15}]
TEXT = {"en": {"manifest-description": "demo", "components": [{"component": ["00"], "vendor-domain": "example.com"}]}}
# The COSE_Encrypt of the firmware-encryption draft's aes-kw example, carried as given.
AES_KW_INFO = ("d8608443a10101a1054cf14aab9d81d51f7ad943fe87f6818340a2012204456b69642d31581875603ffc9518d794713c8ca8a"
               "115a7fb32565a6d59534d62")
INSTALL_SEQUENCE = {"payload-installation": [
    {"suit-directive-override-parameters": {"uri": "https://x", "image-digest": DIGEST}},
    {"suit-directive-fetch": 15}, {"suit-condition-image-match": 15}]}


def extended(shared=None, sequences=None, common=None, **top):
    document = description(shared=[{"suit-directive-set-component-index": 0}, *CHECKS] if shared is None else shared,
                           sequences=sequences, **top)
    document["suit-common"].update(common or {})
    return document


# SUIT_Wait_Event and SUIT_Component_Metadata as cbor2 encodes them (canonical order), carried as given.
WAIT_INFO = cbor2.dumps({1: -1, 3: 0, 5: 1767225600}, canonical=True).hex()
COMPONENT_METADATA = cbor2.dumps({1: 0b110100, 5: 1, 8: "builder"}, canonical=True).hex()
# Three components: parameters of 1 and 2 at once (2 stays selected), then 1's copied to 2 by name and label.
UPDATE_MANAGEMENT = extended(components=(("00",), ("01",), ("02",)), sequences={"payload-installation": [
    {"suit-directive-override-multiple": {
        "1": {"uri": "https://example.com/1.bin", "use-before": 1767225600, "minimum-battery": 1200,
              "update-priority": -3},
        "2": {"image-digest": DIGEST, "wait-info": WAIT_INFO, "component-metadata": COMPONENT_METADATA}}},
    {"suit-directive-copy-params": {"1": ["uri", "use-before", 26, 27, -5]}},
    {"suit-condition-use-before": 15}, {"suit-condition-minimum-battery": 15},
    {"suit-condition-update-authorized": 15}, {"suit-directive-wait": 15},
    {"suit-directive-fetch": 15}, {"suit-condition-image-match": 15}]})


EXTENDED_TABLE = [
    ("dependency checked before it is processed", extended(common=DEPENDENCY, sequences={"payload-installation": [
        PROCESS[0], {"suit-condition-dependency-integrity": 15}, PROCESS[1]]}), [], None),
    ("dependency without its integrity check", extended(common=DEPENDENCY, sequences={"payload-installation": PROCESS}),
     [("warning", "dependency-integrity", "/sequence/payload-installation/1/suit-directive-process-dependency")],
     "no sequence checks it with suit-condition-dependency-integrity"),
    ("dependency beyond the component indices", extended(common={"suit-dependencies": {"02": {}}}),
     [("error", "invalid-value", "/suit-common/suit-dependencies/02")], "decimal number"),
    ("text, reference URI and severable members", extended(
        sequences=INSTALL_SEQUENCE, **{"suit-text": TEXT, "suit-reference-uri": "https://example.com/m.suit",
                                       "suit-severable": ["payload-installation", "suit-text"]}), [], None),
    ("text for an unknown component", extended(**{"suit-text": {"en": {"components": [{"component": ["01"]}]}}}),
     [("warning", "text-unknown-component", "/suit-text/en/components/0/component")], "does not list"),
    ("text key misspelt", extended(**{"suit-text": {"en": {"manifest-descripton": "x"}}}),
     [("error", "unknown-member", "/suit-text/en/manifest-descripton")], 'did you mean "manifest-description"?'),
    ("severable member the description lacks", extended(**{"suit-severable": ["payload-fetch"]}),
     [("warning", "severable-absent", "/suit-severable/0")], "does not hold it"),
    ("severable name that cannot be severed", extended(**{"suit-severable": ["suit-invoke"]}),
     [("error", "unknown-severable", "/suit-severable/0")], None),
    ("payload from a file and digest from a file", extended(
        shared=[{"suit-directive-set-component-index": 0}, *CHECKS[:1],
                {"suit-directive-override-parameters": {"image-digest": {"algorithm": "sha256", "file": "a.bin"},
                                                        "image-size": {"file": "a.bin"}}}, *CHECKS[1:]],
        **{"suit-integrated-payloads": {"#a": {"file": "a.bin"}, "#b": "00ff"}}), [], None),
    ("image digest with both digest and file", extended(sequences={"image-validation": [
        {"suit-directive-override-parameters": {"image-digest": dict(DIGEST, file="a.bin")}},
        {"suit-condition-image-match": 15}]}),
     [("error", "invalid-value", "/sequence/image-validation/0/suit-directive-override-parameters/image-digest")],
     "not both"),
    ("integrated payload that is neither hex nor a file", extended(**{"suit-integrated-payloads": {"#a": 3}}),
     [("error", "invalid-value", "/suit-integrated-payloads/#a")], None),
    ("no shared sequence", {"version": 1, "sequence-number": 1, "suit-common": {"suit-components": [["00"]]},
                            "sequence": INSTALL_SEQUENCE}, [], None),
    ("set-parameters, encryption info and a trust-domains sequence", extended(sequences={"dependency-resolution": [
        {"suit-directive-set-parameters": {"encryption-info": AES_KW_INFO, "uri": "https://x"}},
        {"suit-directive-unlink": 15}]}), [], None),
    # The update-management draft (-14): override-multiple, copy-params and the parameters 4, 26, 27, 29, 30.
    ("update management", UPDATE_MANAGEMENT, [], None),
    ("override-multiple beyond the components", extended(sequences={"payload-installation": [
        {"suit-directive-override-multiple": {"0": {"uri": "https://a"}, "3": {"uri": "https://b"}}}]}),
     [("error", "component-index", "/sequence/payload-installation/0/suit-directive-override-multiple/3")],
     "component index 3 is beyond the 1 component"),
    ("copy-params beyond the components", extended(sequences={"payload-installation": [
        {"suit-directive-copy-params": {"5": ["uri"]}}]}),
     [("error", "component-index", "/sequence/payload-installation/0/suit-directive-copy-params/5")],
     "component index 5"),
    ("update-management parameter misspelt", extended(sequences={"payload-installation": [
        {"suit-directive-override-parameters": {"minimum-batery": 1200}}, {"suit-condition-minimum-battery": 15}]}),
     [("error", "unknown-parameter",
       "/sequence/payload-installation/0/suit-directive-override-parameters/minimum-batery")],
     'did you mean "minimum-battery"?'),
    ("copied parameter misspelt", extended(sequences={"payload-installation": [
        {"suit-directive-copy-params": {"0": ["uri", "image-digst", -7]}}]}),
     [("error", "unknown-parameter", "/sequence/payload-installation/0/suit-directive-copy-params/0/1")],
     'did you mean "image-digest"?'),
    ("override-multiple misspelt", extended(sequences={"payload-installation": [
        {"suit-directive-overide-multiple": {"0": {"uri": "https://a"}}}]}),
     [("error", "unknown-command", "/sequence/payload-installation/0/suit-directive-overide-multiple")],
     'did you mean "suit-directive-override-multiple"?'),
    ("fetch-uri-list is in no current draft", extended(sequences={"payload-fetch": [
        {"suit-directive-fetch-uri-list": 15}]}),
     [("error", "unknown-command", "/sequence/payload-fetch/0/suit-directive-fetch-uri-list")], None),
    ("override-multiple and copy-params empty", extended(sequences={"payload-installation": [
        {"suit-directive-override-multiple": {}}, {"suit-directive-copy-params": {"0": []}}]}),
     [("error", "empty-parameters", "/sequence/payload-installation/0/suit-directive-override-multiple"),
      ("error", "empty-parameters", "/sequence/payload-installation/1/suit-directive-copy-params/0")],
     "at least one component"),
    ("component index with a leading zero, parameters not an object", extended(sequences={"payload-installation": [
        {"suit-directive-override-multiple": {"00": {"uri": "https://a"}}},
        {"suit-directive-copy-params": {"0": "uri"}}]}),
     [("error", "invalid-value", "/sequence/payload-installation/0/suit-directive-override-multiple/00"),
      ("error", "invalid-value", "/sequence/payload-installation/1/suit-directive-copy-params/0")],
     "decimal number without leading zeros"),
    ("override-multiple in the shared sequence", extended(shared=[
        {"suit-directive-override-multiple": {"0": {"vendor-id": VENDOR}}}, CHECKS[1]]),
     [("error", "shared-directive", "/suit-common/suit-shared-sequence/0/suit-directive-override-multiple")],
     "may not stand in the shared sequence"),
    ("update-priority and wait-info of the wrong form", extended(sequences={"payload-installation": [
        {"suit-directive-override-parameters": {"update-priority": "high", "wait-info": "a101"}},
        {"suit-directive-wait": 15}]}),
     [("error", "invalid-value", "/sequence/payload-installation/0/suit-directive-override-parameters/update-priority"),
      ("error", "wrapped-cbor", "/sequence/payload-installation/0/suit-directive-override-parameters/wait-info")],
     "is an integer"),
]


@pytest.mark.parametrize("case", EXTENDED_TABLE, ids=[c[0] for c in EXTENDED_TABLE])
def test_extended_findings_table(tmp_path, case):
    _, document, expected, words = case
    (tmp_path / "a.bin").write_bytes(b"payload")
    path = tmp_path / "d.json"
    path.write_text(json.dumps(document))
    result = tool("lint", path, "--json", text=True)
    report = json.loads(result.stdout)
    found = [(f["severity"], f["code"], f["pointer"]) for f in report["findings"]]
    assert sorted(found) == sorted(expected)
    if words:
        assert words in report["findings"][0]["message"], report["findings"][0]["message"]
    built = tool("build", path, "-o", tmp_path / "e.suit", text=True)
    assert built.returncode == (1 if any(f[0] == "error" for f in found) else 0), built.stderr
    if built.returncode == 0:
        envelope = (tmp_path / "e.suit").read_bytes()
        assert problems(envelope, parts=EXTENDED, zcbor=False) == []
        # build -> decompile -> build gives the same bytes.
        report = json.loads(tool("decompile", tmp_path / "e.suit", "--json", text=True).stdout)
        (tmp_path / "e.json").write_text(json.dumps(report["description"]))
        assert tool("build", tmp_path / "e.json", "-o", tmp_path / "again.suit").returncode == 0
        assert (tmp_path / "again.suit").read_bytes() == envelope


def test_update_management_reads_back_with_cbor2(tmp_path):
    """The commands and parameters of the update-management draft under its IANA labels, as cbor2 reads
    the manifest; the dump names them."""
    path = tmp_path / "d.json"
    path.write_text(json.dumps(UPDATE_MANAGEMENT))
    assert tool("build", path, "-o", tmp_path / "e.suit").returncode == 0
    envelope = (tmp_path / "e.suit").read_bytes()
    install = cbor2.loads(cbor2.loads(cbor2.loads(envelope).value[3])[20])
    pairs = list(zip(install[::2], install[1::2]))
    digest = cbor2.dumps([-16, bytes.fromhex(DIGEST["digest"])])
    assert pairs[0] == (34, {1: {21: "https://example.com/1.bin", 4: 1767225600, 26: 1200, 27: -3},
                             2: {3: digest, 29: bytes.fromhex(WAIT_INFO), 30: bytes.fromhex(COMPONENT_METADATA)}})
    assert pairs[1] == (35, {1: [21, 4, 26, 27, -5]})
    assert [code for code, _ in pairs[2:]] == [4, 26, 27, 29, 21, 3]
    dump = tool("dump", tmp_path / "e.suit", text=True).stdout
    for shown in ["/ directive-override-multiple / 34", "/ directive-copy-params / 35", "/ use-before / 4",
                  "/ minimum-battery / 26", "/ update-priority / 27", "/ wait-info / 29", "/ component-metadata / 30",
                  "/ condition-update-authorized / 27", "/ directive-wait / 29"]:
        assert shown in dump, shown


def test_severed_member_digests_in_envelopes(tmp_path):
    """lint and verify check the severable members an envelope carries against the manifest's digests."""
    document = extended(sequences=INSTALL_SEQUENCE, **{"suit-text": TEXT, "suit-severable": ["payload-installation", "suit-text"]})
    source = tmp_path / "d.json"
    source.write_text(json.dumps(document))
    key = REPO / "examples" / "keys" / "example-p256.pem"
    assert tool("build", source, "-k", key, "-o", tmp_path / "e.suit").returncode == 0
    # Clean: only the note that decompile took the severable sequence from the envelope.
    assert envelope_findings(tmp_path, (tmp_path / "e.suit").read_bytes()) == (
        0, [("note", "severed-sequence", "/sequence/payload-installation")])
    assert tool("verify", tmp_path / "e.suit", "--key", key, text=True).returncode == 0
    envelope = dict(cbor2.loads((tmp_path / "e.suit").read_bytes()).value)
    envelope[23] = cbor2.dumps({"en": {1: "changed after signing"}})
    (tmp_path / "t.suit").write_bytes(cbor2.dumps(cbor2.CBORTag(107, envelope)))
    code, found = envelope_findings(tmp_path, (tmp_path / "t.suit").read_bytes())
    assert code == 1 and ("error", "severed-digest", "") in found
    verified = tool("verify", tmp_path / "t.suit", "--key", key, text=True)
    assert verified.returncode == 1
    assert "severable member 20 (install): digest matches" in verified.stdout
    assert "verification failed: severable member 23 (text) does not match its digest" in verified.stderr
    # Severed, the envelope carries neither and still verifies.
    assert tool("build", source, "--sever", "-k", key, "-o", tmp_path / "s.suit").returncode == 0
    assert set(cbor2.loads((tmp_path / "s.suit").read_bytes()).value) == {2, 3}
    assert tool("verify", tmp_path / "s.suit", "--key", key, text=True).returncode == 0


@pytest.mark.parametrize("case", TABLE, ids=[c[0] for c in TABLE])
def test_findings_table(tmp_path, case):
    _, document, expected, words = case
    path = tmp_path / "d.json"
    path.write_text(json.dumps(document))
    result = tool("lint", path, "--json", text=True)
    report = json.loads(result.stdout)
    found = [(f["severity"], f["code"], f["pointer"]) for f in report["findings"]]
    assert sorted(found) == sorted(expected)
    serious = [f for f in found if f[0] != "note"]
    assert result.returncode == (1 if serious else 0), result.stderr
    assert report["input"] == "description"
    assert (report["errors"], report["warnings"]) == (sum(f[0] == "error" for f in found),
                                                      sum(f[0] == "warning" for f in found))
    if words:
        assert words in report["findings"][0]["message"], report["findings"][0]["message"]
    # The lines for people say the same, one per finding, and build refuses exactly on errors.
    lines = tool("lint", path, text=True)
    assert lines.returncode == result.returncode
    assert lines.stdout.splitlines() == [f"{s}: {p or '(document)'}: {m} [{c}]" for s, c, p, m in
                                         ((f["severity"], f["code"], f["pointer"], f["message"])
                                          for f in report["findings"])]
    built = tool("build", path, "-o", tmp_path / "e.suit", text=True)
    assert built.returncode == (1 if any(f[0] == "error" for f in found) else 0), built.stderr
    if built.returncode == 0:
        assert conformance_problems((tmp_path / "e.suit").read_bytes()) == []


def test_every_finding_code_is_in_the_table():
    codes = {finding[1] for case in TABLE for finding in case[2]}
    assert codes >= {"invalid-value", "missing-member", "manifest-version", "unknown-member", "unknown-sequence",
                     "unknown-command", "unknown-parameter", "command-entry", "empty-components", "empty-sequence",
                     "shared-directive", "custom-command", "policy-bits", "component-index", "try-each-alternatives",
                     "version-shorthand-single", "empty-version", "empty-parameters", "digest-length",
                     "image-match-no-digest", "fetch-no-uri", "unused-component"}


def test_descriptions_build_accepts_lint_without_errors(tmp_path):
    for document in ACCEPTED.values():
        path = tmp_path / "d.json"
        path.write_text(json.dumps(document))
        report = json.loads(tool("lint", path, "--json", text=True).stdout)
        assert report["errors"] == 0, report


def test_not_json_and_templates(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text('{"version": 1,')
    result = tool("lint", broken, "--json", text=True)
    assert result.returncode == 1
    assert [f["code"] for f in json.loads(result.stdout)["findings"]] == ["invalid-json"]
    template = tmp_path / "t.json.j2"
    template.write_text(json.dumps(description(shared=[])).replace('"sequence-number": 4', '"sequence-number": {{ n }}'))
    result = tool("lint", "--template", template, "--var", "n=9", text=True)
    assert result.returncode == 1
    assert result.stdout == ("error: /suit-common/suit-shared-sequence: the shared sequence must hold at least one "
                             "command (the SUIT CDDL requires one): add the vendor and class checks, for example "
                             "[empty-sequence]\n")
    assert result.stderr == "1 error, 0 warnings, 0 notes\n"


def envelope_findings(tmp_path, data):
    path = tmp_path / "e.cbor"
    path.write_bytes(data)
    result = tool("lint", path, "--json", text=True)
    report = json.loads(result.stdout)
    assert report["input"] == "envelope"
    return result.returncode, [(f["severity"], f["code"], f["pointer"]) for f in report["findings"]]


def test_envelopes(tmp_path):
    everything = ACCEPTED["all five sequences"]
    # mervel's order: the manifest's keys and the override of vendor-id and class-id.
    code, found = envelope_findings(tmp_path, mervel_envelope(tmp_path, everything))
    assert code == 1
    assert found == [("error", "non-canonical-order", "/3"), ("error", "non-canonical-order", "/3/3/4/1")]
    # What mervel-tool build writes is clean, signed or not, in binary or hex.
    source = tmp_path / "d.json"
    source.write_text(json.dumps(everything))
    assert tool("build", source, "-o", tmp_path / "b.suit").returncode == 0
    assert envelope_findings(tmp_path, (tmp_path / "b.suit").read_bytes()) == (0, [])
    hex_file = tmp_path / "b.hex"
    hex_file.write_text((tmp_path / "b.suit").read_bytes().hex())
    assert tool("lint", hex_file, text=True).returncode == 0
    # mervel's single-value shorthand is a try-each of one alternative in the envelope.
    shorthand = description(sequences={"suit-invoke": [{"suit-condition-version": {"comparison": "equal",
                                                                                   "value": [[1]]}}]})
    code, found = envelope_findings(tmp_path, mervel_envelope(tmp_path, shorthand))
    assert ("error", "try-each-alternatives", "/sequence/suit-invoke/0/suit-condition-version") in found
    # Lint of the decompiled description points into it.
    code, found = envelope_findings(tmp_path, mervel_envelope(tmp_path, description(shared=[])))
    assert ("error", "empty-sequence", "/suit-common/suit-shared-sequence") in found


def test_envelope_encoding_and_lost_members(tmp_path):
    source = tmp_path / "d.json"
    source.write_text(json.dumps(ACCEPTED["set-version"]))
    assert tool("build", source, "-o", tmp_path / "b.suit").returncode == 0
    envelope = dict(cbor2.loads((tmp_path / "b.suit").read_bytes()).value)
    # The sequence number written with a longer head than needed: 1a 00000004 for 04.
    manifest = dict(cbor2.loads(envelope[3]))
    long_head = bytes([0xa0 + len(manifest)]) + b"".join(
        cbor2.dumps(k) + (b"\x1a\x00\x00\x00\x04" if k == 2 else cbor2.dumps(v)) for k, v in manifest.items())
    envelope[3] = long_head
    code, found = envelope_findings(tmp_path, cbor2.dumps(cbor2.CBORTag(107, envelope)))
    assert found == [("error", "non-preferred-encoding", "/3")]
    # A member a description cannot hold.
    manifest[23] = cbor2.dumps({1: "text"})  # not by language tag
    envelope[3] = cbor2.dumps(manifest)
    code, found = envelope_findings(tmp_path, cbor2.dumps(cbor2.CBORTag(107, envelope)))
    assert found == [("warning", "not-representable", "/suit-text")]


def test_usage_and_failures(tmp_path):
    (tmp_path / "d.json").write_text(json.dumps(description()))
    for args, words in [((), "nothing to check"), (("d.json", "--template", "t"), "cannot be used together"),
                        (("d.json", "--var", "a=1"), "--var requires --template"), (("",), "'<INPUT>'")]:
        result = tool("lint", *args, cwd=tmp_path, text=True)
        assert result.returncode == 2 and words in result.stderr, (args, result.stderr)
    missing = tool("lint", tmp_path / "none.json", text=True)
    assert missing.returncode == 1 and missing.stderr.startswith("error: failed to read")
    (tmp_path / "x.cbor").write_bytes(b"\x01")
    not_envelope = tool("lint", tmp_path / "x.cbor", text=True)
    assert (not_envelope.returncode, not_envelope.stderr) == (
        1, f'error: failed to check "{tmp_path}/x.cbor": the input is neither an envelope nor a bstr-wrapped manifest\n')


def test_the_readme_lists_every_finding_code():
    """The README's table of findings holds the codes of the table above and those the envelope and
    decompile tests see, each with its severity."""
    text = (REPO / "README.md").read_text().split("## Manifests for devices\n", 1)[1].split("\n## ", 1)[0]
    listed = dict(re.findall(r"^\| `([a-z-]+)` \| (error|warning|note) \|", text, re.M))
    seen = {code: severity for case in TABLE + EXTENDED_TABLE for severity, code, _ in case[2]}
    seen.update({"invalid-json": "error", "non-canonical-order": "error", "non-preferred-encoding": "error",
                 "not-representable": "warning", "severed-sequence": "note", "other-bytes": "note",
                 "payload-file": "error", "severed-digest": "error"})
    assert listed == seen
