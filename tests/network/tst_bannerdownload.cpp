// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// The banner download: the reference service answers the lookup, nginx
// serves the images.

#include "config/configuration.h"
#include "network/bannerdownload.h"
#include "testlib/nginxmirror.h"
#include "testlib/testfiles.h"
#include "testlib/versionserviceprocess.h"

#include <QBuffer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QtTest>

#include <memory>

namespace {

// The lookup service and the image server sit on separate loopback addresses.
const char ServiceAddress[] = "127.0.7.31";
const char ImageServerAddress[] = "127.0.7.32";

// A solid 468x60 image encoded to PNG in memory. Each call yields the same bytes, which the size
// and content comparisons rely on.
QByteArray pngBytes()
{
    QImage image(468, 60, QImage::Format_ARGB32);
    image.fill(QColor(0x20, 0x60, 0xc0));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// A valid image padded to exactly `size` bytes (readers stop at its end).
QByteArray pngOfSize(int size)
{
    QByteArray png = pngBytes();
    // NUL padding sets the file's length, and so nginx's Content-Length, to exactly size bytes.
    png.append(QByteArray(size - png.size(), '\0'));
    return png;
}

} // namespace

class TestBannerDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void reply_data();
    void reply();
    void oneLookupAtATime();

private:
    // The image directory is shared by every test and served by m_server for the whole run.
    QTemporaryDir m_images;
    // One nginx for all tests. Its requestedPaths list keeps growing across rows, which is why
    // reply() compares against a snapshot.
    std::unique_ptr<NginxMirror> m_server;
    std::unique_ptr<QTemporaryDir> m_install;
};

void TestBannerDownload::initTestCase()
{
    QVERIFY(m_images.isValid());
    QVERIFY(writeFile(m_images.filePath("banner.png"), pngBytes()));
    // These two sizes sit one byte apart around the download's size limit, as the rows accepting
    // 270000 and abandoning 270001 show.
    QVERIFY(writeFile(m_images.filePath("limit.png"), pngOfSize(270000)));
    QVERIFY(writeFile(m_images.filePath("over.png"), pngOfSize(270001)));
    // The markup is exactly 25 bytes, the imageBytes value of the "not an image" row.
    QVERIFY(writeFile(m_images.filePath("page.html"), "<html>not an image</html>"));
    m_server.reset(new NginxMirror(ImageServerAddress));
    QVERIFY2(m_server->start(m_images.path()), qPrintable(m_server->errorString()));
}

void TestBannerDownload::cleanupTestCase()
{
    m_server.reset();
}

void TestBannerDownload::init()
{
    m_install.reset(new QTemporaryDir);
    QVERIFY(m_install->isValid());
    Configuration::overrideAppRootPathForTesting(m_install->path());
    // updateIni builds the file from key/value pairs. Here it only points update/server at the
    // lookup service.
    QVERIFY(writeFile(m_install->filePath("update.ini"), updateIni({ { "update/server", ServiceAddress } })));
}

void TestBannerDownload::cleanup()
{
    Configuration::overrideAppRootPathForTesting(QString());
    m_install.reset();
}

void TestBannerDownload::reply_data()
{
    QTest::addColumn<QString>("reply");   // %1: the image server's base URL
    QTest::addColumn<QString>("fetched"); // the path requested, or empty
    QTest::addColumn<int>("imageBytes");  // -1: no bannerFound
    QTest::addColumn<QString>("clickUrl");

    // The length of the served banner.png, computed once for the rows that fetch it.
    const int png = pngBytes().size();
    QTest::newRow("accepted") << "%1/banner.png,https://click.example/?a=1&b=2" << "/banner.png" << png
                              << "https://click.example/?a=1&b=2";
    // The click URL reaches bannerFound exactly as received, without filtering.
    QTest::newRow("click url kept as received") << "%1/banner.png,javascript:alert(1)" << "/banner.png" << png
                                                << "javascript:alert(1)";
    QTest::newRow("empty click url") << "%1/banner.png," << "/banner.png" << png << "";
    QTest::newRow("two commas") << "%1/banner.png,https://click.example/,x" << "" << -1 << "";
    QTest::newRow("no comma") << "%1/banner.png" << "" << -1 << "";
    QTest::newRow("comma alone") << "," << "" << -1 << "";
    QTest::newRow("content-length 270000 accepted") << "%1/limit.png,https://c.example/" << "/limit.png" << 270000
                                                    << "https://c.example/";
    // The oversized image is requested, but no bannerFound follows.
    QTest::newRow("content-length 270001 abandoned") << "%1/over.png,https://c.example/" << "/over.png" << -1 << "";
    // The bytes are handed on without any check that they form an image.
    QTest::newRow("not an image: handed on") << "%1/page.html,https://c.example/" << "/page.html" << 25
                                             << "https://c.example/";
    // -2 means bannerFound carries nginx's 404 error body instead of an image.
    QTest::newRow("missing image: the error body") << "%1/none.png,https://c.example/" << "/none.png" << -2
                                                   << "https://c.example/";
    // The reply is not authenticated: only web URLs are fetched.
    QTest::newRow("file url") << "file://" + m_images.filePath("banner.png") + ",https://c.example/" << "" << -1 << "";
    QTest::newRow("javascript url") << "javascript:fetch('%1/banner.png'),https://c.example/" << "" << -1 << "";
    QTest::newRow("ftp url") << "ftp://127.0.7.32/banner.png,https://c.example/" << "" << -1 << "";
    QTest::newRow("relative url") << "banner.png,https://c.example/" << "" << -1 << "";
}

void TestBannerDownload::reply()
{
    QFETCH(QString, reply);
    QFETCH(QString, fetched);
    QFETCH(int, imageBytes);
    QFETCH(QString, clickUrl);

    // A snapshot of the paths requested so far, so only this row's requests are compared.
    const QStringList before = m_server->requestedPaths();
    VersionServiceProcess service(ServiceAddress);
    // Only rows holding %1 get the base URL filled in. The others are used verbatim.
    const QString answer = reply.contains("%1") ? reply.arg(m_server->baseUrl()) : reply;
    QVERIFY(service.start(QStringList{ "--banner-hex", QString::fromLatin1(answer.toLatin1().toHex()) }));

    QNetworkAccessManager manager;
    // No proxy, so requests to the loopback nginx go straight to it whatever the environment's
    // proxy settings are.
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    BannerDownload download(nullptr);
    QSignalSpy found(&download, &BannerDownload::bannerFound);
    download.start(&manager);
    QTRY_COMPARE(service.datagrams().size(), 1);

    // -1 means no signal will come, so a fixed wait replaces polling.
    if (imageBytes == -1) {
        QTest::qWait(1000);
        QCOMPARE(found.size(), 0);
    } else {
        QTRY_COMPARE(found.size(), 1);
        const QByteArray bytes = found.first().at(0).toByteArray();
        if (imageBytes == -2)
            QVERIFY(bytes.contains("404"));
        else
            QCOMPARE(bytes.size(), imageBytes);
        // For the banner.png rows the bytes must also match the file exactly, not only in length.
        if (imageBytes == pngBytes().size())
            QCOMPARE(bytes, pngBytes());
        QCOMPARE(found.first().at(1).toString(), clickUrl);
        // A short wait after the first signal shows it is not emitted a second time.
        QTest::qWait(200);
        QCOMPARE(found.size(), 1);
    }
    // One request at most, and only from a web URL.
    QTRY_VERIFY(fetched.isEmpty() || m_server->requestedPaths().size() == before.size() + 1);
    // mid(before.size()) drops the requests made by earlier rows.
    const QStringList requests = m_server->requestedPaths().mid(before.size());
    QCOMPARE(requests, fetched.isEmpty() ? QStringList() : QStringList{ fetched });
    // Any reply ends the lookup: no second request.
    QCOMPARE(service.datagrams().size(), 1);
}

// A start does nothing while an image download is in flight.
void TestBannerDownload::oneLookupAtATime()
{
    // A separate, throttled mirror on its own address, so the shared server keeps its normal
    // speed.
    NginxMirror slow("127.0.7.33");
    // At 20000 bytes a second the 270000-byte limit.png takes about 13.5 s, so the download is
    // still running at the second start.
    slow.setExtraServerConfig("limit_rate 20000;");
    QVERIFY2(slow.start(m_images.path()), qPrintable(slow.errorString()));
    VersionServiceProcess service(ServiceAddress);
    const QString answer = slow.baseUrl() + "/limit.png,https://c.example/";
    QVERIFY(service.start(QStringList{ "--banner-hex", QString::fromLatin1(answer.toLatin1().toHex()) }));

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    BannerDownload download(nullptr);
    QSignalSpy found(&download, &BannerDownload::bannerFound);
    download.start(&manager);
    QTRY_COMPARE(service.datagrams().size(), 1);
    QTest::qWait(500); // the download is under way now
    download.start(&manager);
    QTest::qWait(1000);
    // The second start sent no new lookup request.
    QCOMPARE(service.datagrams().size(), 1);
}

QTEST_MAIN(TestBannerDownload)
#include "tst_bannerdownload.moc"
