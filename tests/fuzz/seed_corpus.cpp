// Writes the fuzz targets' seed corpora into a directory: for the image targets (DIR/images) a
// valid image of every type in every header format, a boot loader with its header copy, and a
// package of several images; for the text targets (DIR/texts) console answers, md5sum output,
// boot-loader settings, an env-setup file and Ed25519 key files.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bmimage/image_builder.h"
#include "image/image_header.h"
#include "image/signature_image.h"

int main(int argc, char** argv) {
    if (argc != 2) return fprintf(stderr, "usage: fuzz_seed_corpus DIR\n"), 2;
    std::map<std::string, std::vector<uint8_t>> seeds;
    std::vector<uint8_t>& package = seeds["package"];
    // The six types, application to diagnostics, differ in their first byte only.
    for (uint32_t type = IMAGE_APPLICATION; type <= IMAGE_DIAGNOSTICS; type += 0x01000000)
        for (int format = 1; format <= 3; format++) {
            ImageSpec plan = {.type = type, .id = 0x01020304, .format = format, .header_len = format == 3 ? 32u : 0u};
            const auto& image = seeds[image_type_name(type) + "-format" + std::to_string(format)] =
                build_image(plan, std::vector<uint8_t>(40 + format, 0x5A));
            if (format == 3 || type == IMAGE_APPLICATION) package.insert(package.end(), image.begin(), image.end());
        }
    // An image followed by two signature images.
    std::vector<uint8_t>& signed_image = seeds["signed-image"] =
        build_image({.type = 0x3C504754}, std::vector<uint8_t>(44, 0x5A));
    ImageSignature signature = {{1, 2, 3, 4, 5, 6, 7, 8}, {}};
    uint8_t signature_image[SIGNATURE_IMAGE_SIZE];
    encode_signature_image(signature, signature_image);
    for (int copies = 0; copies < 2; copies++)
        signed_image.insert(signed_image.end(), signature_image, signature_image + SIGNATURE_IMAGE_SIZE);
    seeds["bootloader-with-copy"] =
        build_image({.type = IMAGE_BOOTLOADER, .embed_header_copy = true}, std::vector<uint8_t>(300, 0x5A));
    for (const char* text :
         {"1\n", "2\n2\n", "q\n", " 12 and more\n", "d41d8cd98f00b204e9800998ecf8427e  /mnt/usb/a.img\n",
          "diagnostics=rescue", "shell=on gdbserver=on gdbport=2345 memchk=on", "APP_GREETING hello\nAPP_MODE fast\n",
          "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\n-----END PUBLIC "
          "KEY-----\n",
          "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIEzNCJso/5banbbDRuwRTg9bijGfNaumJNqM9u1PuKb7\n-----END "
          "PRIVATE KEY-----\n"})
        seeds["../texts/" + std::to_string(std::hash<std::string>{}(text))] =
            std::vector<uint8_t>(text, text + strlen(text));
    for (const auto& [name, bytes] : seeds) {
        std::ofstream file(std::string(argv[1]) + "/images/" + name, std::ios::binary);
        if (!file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size())).flush())
            return fprintf(stderr, "fuzz_seed_corpus: cannot write %s/%s\n", argv[1], name.c_str()), 1;
    }
    return 0;
}
