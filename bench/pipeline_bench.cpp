// Throughput of the two pipeline steps that touch every byte of a large file:
// the SHA-512 check of a file and a download over loopback.
//   VM3_BENCH_FILE  file to check (default: a generated 256 MB file)
//   VM3_BENCH_URL   http://host:port/<path>/<version>/<name> to download;
//                   the download benchmark is skipped without it
// bench/pipeline_throughput.sh compares both with sha512sum and curl.
#include "checksigfunc.h"
#include "configuration.h"
#include "crypto.h"
#include "downloadtaskspecification.h"
#include "sha512.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QUrl>
#include <benchmark/benchmark.h>

namespace {

QString benchFile(QTemporaryDir &dir)
{
    const QString given = qEnvironmentVariable("VM3_BENCH_FILE");
    if (!given.isEmpty())
        return given;
    const QString path = dir.path() + "/sha512.bin";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QByteArray piece(1 << 20, '\0');
    quint32 x = 12345;
    for (int mb = 0; mb < 256; ++mb) {
        for (char &c : piece) {
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        file.write(piece);
    }
    return path;
}

QString digestOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    Sha512 hash;
    QByteArray piece(1 << 20, '\0');
    qint64 n;
    while ((n = file.read(piece.data(), piece.size())) > 0)
        hash.addData(piece.constData(), n);
    return QString::fromLatin1(hash.result().toHex());
}

void BM_Sha512Check(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = benchFile(dir);
    const QString digest = digestOf(path);
    if (digest.isEmpty()) {
        state.SkipWithError("no file to check");
        return;
    }
    for (auto _ : state) {
        if (!CheckSigFunc(path, digest).run())
            state.SkipWithError("check failed");
    }
    state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
}
BENCHMARK(BM_Sha512Check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Download(benchmark::State &state)
{
    const QUrl url(qEnvironmentVariable("VM3_BENCH_URL"));
    // .../<version>/<name>: base URL, version number and remote path for the task.
    const QString path = url.path();
    const int nameStart = path.lastIndexOf('/');
    const int versionStart = path.lastIndexOf('/', nameStart - 1);
    bool numeric = false;
    const int version = path.mid(versionStart + 1, nameStart - versionStart - 1).toInt(&numeric);
    if (!url.isValid() || url.scheme() != "http" || versionStart < 0 || !numeric) {
        state.SkipWithError("set VM3_BENCH_URL=http://host:port/<path>/<version>/<name>");
        return;
    }
    QUrl base = url;
    base.setPath(path.left(versionStart + 1));
    Configuration::setChannelBaseUrl(base.toString());

    // Files of the download list always have their signed size; without one
    // a download is held to the product ini's limit.
    const qint64 size = qEnvironmentVariableIntValue("VM3_BENCH_SIZE") > 0
                            ? qint64(qEnvironmentVariableIntValue("VM3_BENCH_SIZE"))
                            : -1;
    QTemporaryDir dir;
    QNetworkAccessManager network;
    qint64 bytes = 0;
    for (auto _ : state) {
        QObject owner;
        auto *task = new DownloadTaskSpecification(&network, path.mid(nameStart + 1), version,
                                                   dir.path() + "/download.bin", size, &owner, 1.0);
        QEventLoop loop;
        QObject::connect(task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
        QObject::connect(task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
        task->execute();
        loop.exec();
        if (task->state() != TaskSpecification::TASK_FINISHED) {
            state.SkipWithError("download failed");
            break;
        }
        bytes += QFileInfo(dir.path() + "/download.bin").size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    initCrypto();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
