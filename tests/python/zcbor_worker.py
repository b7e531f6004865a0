"""Runs in the zcbor environment (.venv-zcbor), started by cddl_support.py: reads the CDDL file named
on the command line once, then answers one line per request line "RULE HEX" with "ok" or
"fail: {zcbor's message}" (the CBOR item in hex validated against RULE)."""
import sys

from zcbor.zcbor.zcbor import PRELUDE_PATH, DataTranslator


def main() -> int:
    # zcbor's standard prelude (the CDDL prelude of RFC 8610 Appendix D) follows the schema, as its
    # command line does.
    with open(sys.argv[1], encoding="utf-8") as schema, open(PRELUDE_PATH, encoding="utf-8") as prelude:
        types = DataTranslator.from_cddl(schema.read() + "\n" + prelude.read(), 0xFFFFFFFF).my_types
    for line in sys.stdin:
        rule, _, data = line.strip().partition(" ")
        try:
            types[rule].validate_str(bytes.fromhex(data))
            answer = "ok"
        except Exception as error:  # any refusal of zcbor is a finding, worded by zcbor
            answer = "fail: " + " ".join(f"{type(error).__name__}: {error}".split())
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
