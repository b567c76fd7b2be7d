// vm3sign: makes and checks the detached signatures of product inis.
//
//   vm3sign keygen [--legacy] PRIVATE.der PUBLIC.der
//        new key, exponent 65537: 3072 bits (modern scheme), with --legacy
//        1024 bits (the scheme of installations made before it); existing
//        files are never overwritten
//   vm3sign sign PRIVATE.der... FILE
//        writes FILE.sig, and FILE.sigs when several keys sign (key rotation)
//   vm3sign verify PUBLIC.der... FILE
//        valid when a signature of FILE.sig or FILE.sigs verifies with one of the keys
//
// Keys are DER-encoded PKCS #1 RSAPrivateKey / RSAPublicKey; the key's size
// selects the scheme (pss.h), signatureset.h the files. The salt is derived
// from key and digest, so signing is repeatable.
// Exit codes: 0 success (verify: valid), 1 verify: not valid, 2 usage or I/O error.
#include "pss.h"
#include "signatureset.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitError = 2;

struct Failure {
    std::string text;
};

// Turns a failed signing call into the tool's failure.
void check(bool ok, const std::string &error)
{
    if (!ok)
        throw Failure{error};
}

Bytes readFile(const std::string &path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        throw Failure{path + " is not a file"};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure{"cannot open " + path};
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw Failure{"cannot read " + path};
    return data;
}

bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A key never replaces a file that appeared meanwhile: link() does not
// overwrite (rename() is left for file systems without links).
bool placeWithoutReplacing(const std::string &temp, const std::string &path)
{
    if (::link(temp.c_str(), path.c_str()) == 0)
        return true;
    return errno != EEXIST && !exists(path) && std::rename(temp.c_str(), path.c_str()) == 0;
}

// Writes through a temporary name so that a failed write leaves no half file.
// A secret file is readable by its owner only, before any byte is in it.
void writeFile(const std::string &path, const Bytes &data, bool secret, bool replace)
{
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out || (secret && ::chmod(temp.c_str(), S_IRUSR | S_IWUSR) != 0)) {
            std::remove(temp.c_str());
            throw Failure{"cannot create " + temp};
        }
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            throw Failure{"cannot write " + temp};
        }
    }
    const bool placed = replace ? std::rename(temp.c_str(), path.c_str()) == 0 : placeWithoutReplacing(temp, path);
    std::remove(temp.c_str());
    if (!placed)
        throw Failure{"cannot rename " + temp + " to " + path};
}

bool sameFile(const std::string &a, const std::string &b)
{
    struct stat infoA {};
    struct stat infoB {};
    return a == b || (::stat(a.c_str(), &infoA) == 0 && ::stat(b.c_str(), &infoB) == 0 &&
                      infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino);
}

int keygen(const std::string &privatePath, const std::string &publicPath, vm3sign::Scheme scheme)
{
    // A key pair in use must never be replaced by accident.
    for (const std::string &path : {privatePath, publicPath}) {
        if (exists(path))
            throw Failure{path + " exists; not overwritten"};
    }
    if (sameFile(privatePath, publicPath))
        throw Failure{"the private and the public key need two files"};
    Bytes privateDer;
    Bytes publicDer;
    std::string error;
    check(vm3sign::generateKeyPair(scheme, privateDer, publicDer, &error), error);
    writeFile(privatePath, privateDer, true, false);
    writeFile(publicPath, publicDer, false, false);
    return kExitOk;
}

int sign(const std::vector<std::string> &privatePaths, const std::string &filePath)
{
    std::vector<Bytes> keys;
    for (const std::string &path : privatePaths) {
        keys.push_back(readFile(path));
        // Each key on its own first, so that a message names the key at fault.
        Bytes unused;
        std::string error;
        // The message is built after the call, so that it carries the call's error.
        const bool usable = vm3sign::signContent(keys.back(), Bytes(), unused, &error);
        check(usable, path + ": " + error);
    }
    const Bytes content = readFile(filePath);
    Bytes primary;
    Bytes extra;
    std::string error;
    const bool signedOk = vm3sign::signWithKeys(keys, content, primary, extra, &error);
    check(signedOk, error);
    writeFile(filePath + ".sig", primary, false, true);
    // A single signer leaves no extra signatures, also none of an earlier signing.
    if (extra.empty())
        std::remove((filePath + ".sigs").c_str());
    else
        writeFile(filePath + ".sigs", extra, false, true);
    return kExitOk;
}

int verify(const std::vector<std::string> &publicPaths, const std::string &filePath)
{
    std::vector<Bytes> keys;
    for (const std::string &path : publicPaths) {
        keys.push_back(readFile(path));
        const vm3sign::SchemeParameters *scheme = nullptr;
        std::string error;
        const bool usable = vm3sign::schemeOfKey(keys.back(), &scheme, &error);
        check(usable, path + ": " + error);
    }
    const Bytes content = readFile(filePath);
    const Bytes signature = readFile(filePath + ".sig");
    const Bytes extra = exists(filePath + ".sigs") ? readFile(filePath + ".sigs") : Bytes();
    bool extraMalformed = false;
    const bool valid = vm3sign::verifyWithTrustedKeys(keys, content, signature, extra, &extraMalformed);
    if (extraMalformed)
        std::cerr << "vm3sign: " << filePath << ".sigs is malformed; ignored\n";
    if (!valid) {
        std::cout << "signature NOT valid\n";
        return kExitInvalid;
    }
    std::cout << "signature valid\n";
    return kExitOk;
}

int usage()
{
    std::cerr << "usage: vm3sign keygen [--legacy] PRIVATE.der PUBLIC.der\n"
                 "       vm3sign sign PRIVATE.der... FILE\n"
                 "       vm3sign verify PUBLIC.der... FILE\n";
    return kExitError;
}

int run(const std::vector<std::string> &args)
{
    const std::string &command = args[0];
    if (command == "keygen") {
        const bool legacy = args.size() == 4 && args[1] == "--legacy";
        if (args.size() == 3 || legacy)
            return keygen(args[args.size() - 2], args[args.size() - 1],
                          legacy ? vm3sign::Scheme::Legacy : vm3sign::Scheme::Modern);
        return usage();
    }
    if ((command == "sign" || command == "verify") && args.size() >= 3) {
        const std::vector<std::string> keys(args.begin() + 1, args.end() - 1);
        return command == "sign" ? sign(keys, args.back()) : verify(keys, args.back());
    }
    return usage();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string error;
    if (!vm3sign::initSigning(&error)) {
        std::cerr << "vm3sign: " << error << "\n";
        return kExitError;
    }
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure &failure) {
        std::cerr << "vm3sign: " << failure.text << "\n";
        return kExitError;
    } catch (const std::exception &e) {
        std::cerr << "vm3sign: " << e.what() << "\n";
        return kExitError;
    }
}
