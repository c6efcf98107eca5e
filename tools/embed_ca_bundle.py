"""Writes a C++ source holding the Mozilla root store that the `certifi` package ships, for the HTTP
client's built-in trust store.

Usage: python embed_ca_bundle.py OUTPUT.cpp
"""

import sys

import certifi


def main() -> None:
    with open(certifi.where(), encoding="ascii") as source:
        pem = source.read()
    delimiter = "PEM"
    assert f"){delimiter}\"" not in pem
    # String literals have a length limit in some compilers: emit one literal per certificate.
    blocks = [block + "-----END CERTIFICATE-----\n" for block in pem.split("-----END CERTIFICATE-----\n") if block.strip()]
    with open(sys.argv[1], "w", encoding="ascii") as out:
        out.write(f"// Generated from certifi {certifi.__version__} ({certifi.where()}); do not edit.\n")
        out.write("#include <string>\n#include <string_view>\n\nnamespace quorvex::http {\nnamespace {\n")
        # One literal per certificate: compilers limit the length of a single string literal.
        out.write("constexpr std::string_view kCertificates[] = {\n")
        for block in blocks:
            out.write(f'    R"{delimiter}({block}){delimiter}",\n')
        out.write("};\n}  // namespace\n\n")
        out.write("std::string_view builtin_ca_bundle() noexcept {\n")
        out.write("    static const std::string bundle = [] {\n")
        out.write("        std::string joined;\n")
        out.write("        for (const std::string_view certificate : kCertificates) joined.append(certificate);\n")
        out.write("        return joined;\n")
        out.write("    }();\n")
        out.write("    return bundle;\n}\n\n")
        out.write("}  // namespace quorvex::http\n")

if __name__ == "__main__":
    main()
