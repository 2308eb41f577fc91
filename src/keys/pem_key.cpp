// Ed25519 keys in PEM files: the base64 block and the fixed DER encodings of RFC 8410.
#include "keys/pem_key.h"

#include <cstdio>
#include <cstring>

#include <monocypher-ed25519.h>

namespace {

struct PemForm {
    const char* begin;
    const char* end;
    const uint8_t* der_prefix;
    size_t der_prefix_size;
};

// SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING { key } }
constexpr uint8_t PUBLIC_DER_PREFIX[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// SEQUENCE { INTEGER 0, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING { seed } } }
constexpr uint8_t PRIVATE_DER_PREFIX[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                          0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr size_t DER_MAX = sizeof PRIVATE_DER_PREFIX + ED25519_KEY_SIZE;

const PemForm pem_forms[] = {
    {"-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----", PUBLIC_DER_PREFIX, sizeof PUBLIC_DER_PREFIX},
    {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", PRIVATE_DER_PREFIX, sizeof PRIVATE_DER_PREFIX},
};

constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    const char* found = c != '\0' ? strchr(BASE64, c) : nullptr;
    return found ? int(found - BASE64) : -1;
}

const char* find_text(const char* from, const char* limit, const char* what) {
    size_t length = strlen(what);
    for (const char* p = from; p + length <= limit; p++)
        if (memcmp(p, what, length) == 0) return p;
    return nullptr;
}

// Decodes the base64 text between from and limit, white space allowed anywhere and padding only
// at the end; -1 when it is not base64 or holds more than out_size bytes.
long decode_base64(const char* from, const char* limit, uint8_t* out, size_t out_size) {
    size_t count = 0;
    uint32_t bits = 0;
    int held = 0, padding = 0;
    for (const char* p = from; p < limit; p++) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') continue;
        if (*p == '=') {
            padding++;
            continue;
        }
        int value = base64_value(*p);
        if (value < 0 || padding > 0) return -1;
        bits = bits << 6 | uint32_t(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            if (count == out_size) return -1;
            out[count++] = uint8_t(bits >> held);
        }
    }
    if (padding > 2 || (held + padding * 6) % 8 != 0) return -1;
    return long(count);
}

}  // namespace

bool decode_pem_key(const char* text, size_t length, PemKeyKind kind, uint8_t* key) {
    const PemForm& form = pem_forms[kind];
    const char* limit = text + length;
    const char* begin = find_text(text, limit, form.begin);
    if (begin == nullptr) return false;
    const char* body = begin + strlen(form.begin);
    const char* end = find_text(body, limit, form.end);
    if (end == nullptr || find_text(end, limit, form.begin) != nullptr) return false;
    uint8_t der[DER_MAX];
    long size = decode_base64(body, end, der, sizeof der);
    if (size != long(form.der_prefix_size + ED25519_KEY_SIZE) ||
        memcmp(der, form.der_prefix, form.der_prefix_size) != 0)
        return false;
    memcpy(key, der + form.der_prefix_size, ED25519_KEY_SIZE);
    crypto_wipe(der, sizeof der);
    return true;
}

size_t encode_pem_key(const uint8_t* key, PemKeyKind kind, char* out) {
    const PemForm& form = pem_forms[kind];
    uint8_t der[DER_MAX];
    size_t size = form.der_prefix_size + ED25519_KEY_SIZE;
    memcpy(der, form.der_prefix, form.der_prefix_size);
    memcpy(der + form.der_prefix_size, key, ED25519_KEY_SIZE);
    size_t at = size_t(snprintf(out, PEM_KEY_TEXT_MAX, "%s\n", form.begin));
    for (size_t i = 0; i < size; i += 3) {
        uint32_t group =
            uint32_t(der[i]) << 16 | (i + 1 < size ? der[i + 1] << 8 : 0) | (i + 2 < size ? der[i + 2] : 0);
        for (size_t k = 0; k < 4; k++) out[at++] = i + k <= size ? BASE64[(group >> (18 - 6 * k)) & 63] : '=';
    }
    at += size_t(snprintf(out + at, PEM_KEY_TEXT_MAX - at, "\n%s\n", form.end));
    crypto_wipe(der, sizeof der);
    return at;
}

void key_fingerprint(const uint8_t* public_key, uint8_t* fingerprint) {
    uint8_t hash[64];
    crypto_sha512(hash, public_key, ED25519_KEY_SIZE);
    memcpy(fingerprint, hash, KEY_FINGERPRINT_SIZE);
}

void format_fingerprint(const uint8_t* fingerprint, char* out) {
    for (size_t i = 0; i < KEY_FINGERPRINT_SIZE; i++) snprintf(out + 2 * i, 3, "%02x", fingerprint[i]);
}
