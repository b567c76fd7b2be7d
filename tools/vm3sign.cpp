// vm3sign: makes and checks the detached signatures of product inis.
//
//   vm3sign keygen PRIVATE.der PUBLIC.der   new 1024-bit key, exponent 65537;
//                                           existing files are never overwritten
//   vm3sign sign PRIVATE.der FILE           writes FILE.sig
//   vm3sign verify PUBLIC.der FILE          checks FILE.sig
//
// Keys are DER-encoded PKCS #1 RSAPrivateKey / RSAPublicKey. A signature is
// the raw RSASSA-PSS value (SHA-1, MGF1 with SHA-1, 8-byte salt) over the
// SHA-1 digest of the file, exactly modulus-size bytes.
// Exit codes: 0 success (verify: valid), 1 verify: not valid, 2 usage or I/O error.
#include <tomcrypt.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitError = 2;
constexpr int kKeyBytes = 128;
constexpr long kPublicExponent = 65537;
constexpr unsigned long kSaltLength = 8;

using Bytes = std::vector<unsigned char>;

struct Failure
{
    std::string text;
};

int g_Sha1 = -1;
int g_Sprng = -1;

void check(int err, const char *operation)
{
    if (err != CRYPT_OK)
        throw Failure{std::string(operation) + ": " + error_to_string(err)};
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure{"cannot open " + path};
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw Failure{"cannot read " + path};
    return data;
}

// Writes through a temporary name so that a failed write leaves no half file.
// A secret file is readable by its owner only, before any byte is in it.
void writeFile(const std::string &path, const unsigned char *data, unsigned long size, bool secret = false)
{
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out || (secret && ::chmod(temp.c_str(), S_IRUSR | S_IWUSR) != 0)) {
            std::remove(temp.c_str());
            throw Failure{"cannot create " + temp};
        }
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            throw Failure{"cannot write " + temp};
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        throw Failure{"cannot rename " + temp + " to " + path};
    }
}

class Key
{
public:
    Key() = default;
    explicit Key(const Bytes &der)
    {
        check(rsa_import(der.data(), static_cast<unsigned long>(der.size()), &m_Key), "rsa_import");
        m_Valid = true;
    }
    ~Key()
    {
        if (m_Valid)
            rsa_free(&m_Key);
    }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    void generate()
    {
        prng_state prng{};
        check(rsa_make_key(&prng, g_Sprng, kKeyBytes, kPublicExponent, &m_Key), "rsa_make_key");
        m_Valid = true;
    }
    Bytes exportDer(int type)
    {
        Bytes out(4096);
        unsigned long length = static_cast<unsigned long>(out.size());
        check(rsa_export(out.data(), &length, type, &m_Key), "rsa_export");
        out.resize(length);
        return out;
    }
    rsa_key *get() { return &m_Key; }

private:
    rsa_key m_Key{};
    bool m_Valid = false;
};

Bytes sha1Of(const Bytes &data)
{
    Bytes digest(20);
    unsigned long length = static_cast<unsigned long>(digest.size());
    check(hash_memory(g_Sha1, data.data(), static_cast<unsigned long>(data.size()), digest.data(), &length),
          "hash_memory");
    return digest;
}

bool exists(const std::string &path)
{
    return std::ifstream(path).good();
}

int keygen(const std::string &privatePath, const std::string &publicPath)
{
    // A key pair in use must never be replaced by accident.
    for (const std::string &path : {privatePath, publicPath}) {
        if (exists(path))
            throw Failure{path + " exists; not overwritten"};
    }
    Key key;
    key.generate();
    const Bytes privateDer = key.exportDer(PK_PRIVATE);
    const Bytes publicDer = key.exportDer(PK_PUBLIC);
    writeFile(privatePath, privateDer.data(), static_cast<unsigned long>(privateDer.size()), true);
    writeFile(publicPath, publicDer.data(), static_cast<unsigned long>(publicDer.size()));
    return kExitOk;
}

int sign(const std::string &privatePath, const std::string &filePath)
{
    Key key(readFile(privatePath));
    if (key.get()->type != PK_PRIVATE)
        throw Failure{privatePath + " holds no private key"};
    const Bytes digest = sha1Of(readFile(filePath));
    Bytes signature(1024);
    unsigned long length = static_cast<unsigned long>(signature.size());
    prng_state prng{};
    check(rsa_sign_hash_ex(digest.data(), static_cast<unsigned long>(digest.size()), signature.data(), &length,
                           LTC_PKCS_1_PSS, &prng, g_Sprng, g_Sha1, kSaltLength, key.get()),
          "rsa_sign_hash");
    writeFile(filePath + ".sig", signature.data(), length);
    return kExitOk;
}

int verify(const std::string &publicPath, const std::string &filePath)
{
    Key key(readFile(publicPath));
    const Bytes digest = sha1Of(readFile(filePath));
    const Bytes signature = readFile(filePath + ".sig");
    int valid = 0;
    const int err = rsa_verify_hash_ex(signature.data(), static_cast<unsigned long>(signature.size()), digest.data(),
                                       static_cast<unsigned long>(digest.size()), LTC_PKCS_1_PSS, g_Sha1,
                                       kSaltLength, &valid, key.get());
    // A malformed signature (wrong length, bad padding) is simply not valid.
    if (err != CRYPT_OK || valid != 1) {
        std::cout << "signature NOT valid\n";
        return kExitInvalid;
    }
    std::cout << "signature valid\n";
    return kExitOk;
}

int usage()
{
    std::cerr << "usage: vm3sign keygen PRIVATE.der PUBLIC.der\n"
                 "       vm3sign sign PRIVATE.der FILE\n"
                 "       vm3sign verify PUBLIC.der FILE\n";
    return kExitError;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return usage();
    const std::string command = argv[1];
    ltc_mp = ltm_desc;
    g_Sprng = register_prng(&sprng_desc);
    g_Sha1 = register_hash(&sha1_desc);
    if (g_Sprng < 0 || g_Sha1 < 0) {
        std::cerr << "vm3sign: cannot register sprng/sha1\n";
        return kExitError;
    }
    try {
        if (command == "keygen")
            return keygen(argv[2], argv[3]);
        if (command == "sign")
            return sign(argv[2], argv[3]);
        if (command == "verify")
            return verify(argv[2], argv[3]);
    } catch (const Failure &failure) {
        std::cerr << "vm3sign: " << failure.text << "\n";
        return kExitError;
    }
    return usage();
}
