// vm3sign: makes and checks the detached signatures of product inis.
//
//   vm3sign keygen PRIVATE.der PUBLIC.der   new 1024-bit key, exponent 65537;
//                                           existing files are never overwritten
//   vm3sign sign PRIVATE.der FILE           writes FILE.sig
//   vm3sign verify PUBLIC.der FILE          checks FILE.sig
//
// Keys are DER-encoded PKCS #1 RSAPrivateKey / RSAPublicKey. A signature is
// the raw RSASSA-PSS value (SHA-1, MGF1 with SHA-1, 8-byte salt) over the
// SHA-1 digest of the file, exactly modulus-size bytes; the salt is derived
// from key and digest, so signing is repeatable.
// Exit codes: 0 success (verify: valid), 1 verify: not valid, 2 usage or I/O error.
#include "pss.h"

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


struct Failure
{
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
    return a == b
           || (::stat(a.c_str(), &infoA) == 0 && ::stat(b.c_str(), &infoB) == 0 && infoA.st_dev == infoB.st_dev
               && infoA.st_ino == infoB.st_ino);
}

int keygen(const std::string &privatePath, const std::string &publicPath)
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
    check(vm3sign::generateKeyPair(privateDer, publicDer, &error), error);
    writeFile(privatePath, privateDer, true, false);
    writeFile(publicPath, publicDer, false, false);
    return kExitOk;
}

int sign(const std::string &privatePath, const std::string &filePath)
{
    Bytes signature;
    std::string error;
    // One step after the other: the key is read first, and the message is
    // built after the call, so that it carries the call's error.
    const Bytes key = readFile(privatePath);
    const Bytes content = readFile(filePath);
    const bool signedOk = vm3sign::signContent(key, content, signature, &error);
    check(signedOk, privatePath + ": " + error);
    writeFile(filePath + ".sig", signature, false, true);
    return kExitOk;
}

int verify(const std::string &publicPath, const std::string &filePath)
{
    bool valid = false;
    std::string error;
    const Bytes key = readFile(publicPath);
    const Bytes content = readFile(filePath);
    const Bytes signature = readFile(filePath + ".sig");
    const bool checked = vm3sign::verifyContent(key, content, signature, &valid, &error);
    check(checked, publicPath + ": " + error);
    if (!valid) {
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
    std::string error;
    if (!vm3sign::initSigning(&error)) {
        std::cerr << "vm3sign: " << error << "\n";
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
    } catch (const std::exception &e) {
        std::cerr << "vm3sign: " << e.what() << "\n";
        return kExitError;
    }
    return usage();
}
