// Reads the identity and one waveform block of a VXI-11 instrument through
// liblxi, which finds the instrument through the portmapper on port 111.
// Prints one JSON object; exits 1 on any failure.
#include <lxi.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string sha256_hex(const char* data, std::size_t n) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, n, digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// The data of the definite-length block at the start of `reply`, or "" if there is none.
std::string block_data(const char* reply, int n) {
    if (n < 2 || reply[0] != '#' || reply[1] < '1' || reply[1] > '9') return "";
    const int digits = reply[1] - '0';
    if (n < 2 + digits) return "";
    const std::size_t length = std::stoul(std::string(reply + 2, digits));
    if (2 + digits + length > static_cast<std::size_t>(n)) return "";
    return std::string(reply + 2 + digits, length);
}

int fail(const char* what) {
    std::fprintf(stderr, "lxi_probe: %s failed\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lxi_probe HOST BLOCK_QUERY\n");
        return 2;
    }
    const int timeout_ms = 10000;
    lxi_init();
    const int device = lxi_connect(argv[1], 0, "inst0", timeout_ms, VXI11);
    if (device < 0) return fail("lxi_connect");

    const char* idn_query = "*IDN?\n";
    if (lxi_send(device, idn_query, static_cast<int>(std::strlen(idn_query)), timeout_ms) < 0) {
        return fail("lxi_send *IDN?");
    }
    std::vector<char> reply(64u << 20);
    int n = lxi_receive(device, reply.data(), static_cast<int>(reply.size()), timeout_ms);
    if (n < 0) return fail("lxi_receive *IDN?");
    std::string idn(reply.data(), static_cast<std::size_t>(n));
    while (!idn.empty() && (idn.back() == '\n' || idn.back() == '\r'))
        idn.pop_back();

    const std::string block_query = std::string(argv[2]) + "\n";
    if (lxi_send(device, block_query.data(), static_cast<int>(block_query.size()), timeout_ms) <
        0) {
        return fail("lxi_send block query");
    }
    n = lxi_receive(device, reply.data(), static_cast<int>(reply.size()), timeout_ms);
    if (n < 0) return fail("lxi_receive block");
    const std::string data = block_data(reply.data(), n);
    lxi_disconnect(device);

    // The identity holds no quote or backslash; print it as it is.
    std::printf(
        "{\"idn\": \"%s\", \"reply_length\": %d, \"block_length\": %zu, "
        "\"block_sha256\": \"%s\"}\n",
        idn.c_str(), n, data.size(), sha256_hex(data.data(), data.size()).c_str());
    return 0;
}
