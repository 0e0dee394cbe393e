// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "ui/changelogviewer.h"

#include "config/configuration.h"
#include "config/randomgenerator.h"
#include "config/settingstext.h"
#include "download/mirrors.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFontMetrics>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScreen>
#include <QSettings>
#include <QStringDecoder>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Picks the decoder from a byte order mark at the start of body when one is present, otherwise
// uses the system's local encoding, so a UTF-16 change log with a mark is read correctly and one
// without a mark is read as local text.
QString decodedText(const QByteArray& body)
{
    const std::optional<QStringConverter::Encoding> bom = QStringConverter::encodingForData(body);
    QStringDecoder decoder(bom ? *bom : QStringConverter::System);
    return decoder(body);
}

} // namespace

// Set only by showRemoteChangeLogDialog and cleared by the destructor; because of
// WA_DeleteOnClose, closing the dialog deletes it and resets this to null, so the next call builds
// a fresh dialog.
ChangeLogViewer* ChangeLogViewer::m_instance = nullptr;

ChangeLogViewer::ChangeLogViewer(QWidget* parent, QNetworkAccessManager* network)
    : QDialog(parent, Qt::Dialog | Qt::WindowSystemMenuHint)
    , m_textEdit(nullptr)
    , m_network(nullptr)
    , m_reply(nullptr)
    , m_timer(nullptr)
    , m_sourcesRead(false)
{
    setObjectName("ChangeLogViewer");
    // Deleting on close is what lets the destructor clear m_instance; without it a closed dialog
    // would stay the instance and never fetch again.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Changelog"));

    m_textEdit = new QTextEdit;
    m_textEdit->setObjectName("changeLogTextEdit");
    m_textEdit->setReadOnly(true);
    m_textEdit->setLineWrapMode(QTextEdit::NoWrap);
    QFont font = m_textEdit->font();
    // The style hint with defaultFamily() picks the family matched to the hint, a monospaced one,
    // so columns in the plain-text log line up.
    font.setStyleHint(QFont::TypeWriter);
    font.setFamily(font.defaultFamily());
    m_textEdit->setFont(font);

    QDialogButtonBox* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::close);

    QVBoxLayout* layout = new QVBoxLayout;
    layout->addWidget(m_textEdit);
    layout->addWidget(buttons);
    setLayout(layout);

    resize(DefaultWidth, DefaultHeight);

    // Only the proxy is taken from network; the dialog's own manager is a child of the dialog and
    // dies with it. A null network leaves m_network null, which requestRemote turns into the
    // failure text.
    if (network) {
        m_network = new QNetworkAccessManager(this);
        m_network->setProxy(network->proxy());
    }
}

ChangeLogViewer::~ChangeLogViewer()
{
    if (m_instance == this)
        m_instance = nullptr;
}

void ChangeLogViewer::showRemoteChangeLogDialog(QWidget* parent, const QString& version,
                                                QNetworkAccessManager* network)
{
    // An open dialog is only brought forward: its version and source list are kept and version is
    // ignored.
    if (!m_instance) {
        m_instance = new ChangeLogViewer(parent, network);
        m_instance->requestRemote(version);
    }
    m_instance->show();
    m_instance->raise();
    m_instance->activateWindow();
}

QString ChangeLogViewer::changeLogUrl(const QString& baseUrl, const QString& version)
{
    QString url = baseUrl;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url + version + "/changelog_client.txt";
}

void ChangeLogViewer::requestRemote(QString version)
{
    // One request at a time: a second call while m_reply is set would lose track of the first
    // reply.
    if (m_reply)
        return;
    m_textEdit->setPlainText(tr("Loading..."));
    if (!version.isEmpty())
        m_version = version;

    // Each call takes one source off the list, so calls made after failures walk through the
    // sources until getRemoteUrl returns empty and the failure text stays.
    const QString base = m_network ? getRemoteUrl() : QString();
    if (base.isEmpty()) {
        m_textEdit->setPlainText(tr("Failed to load changelog."));
        return;
    }

    QNetworkRequest request{ QUrl(changeLogUrl(base, m_version)) };
    // A redirect is a failed source, never a detour to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_body.clear();
    m_reply = m_network->get(request);
    // Caps Qt's internal buffer at MaxBytes, so a huge body is held back by the network layer
    // rather than piling up before onReadyRead cuts it off.
    m_reply->setReadBufferSize(MaxBytes);
    connect(m_reply, &QNetworkReply::readyRead, this, &ChangeLogViewer::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &ChangeLogViewer::onRequestFinished);

    // The timer is made once and restarted for every source, so each source gets its own
    // RequestTimeoutMs.
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
        m_timer->setInterval(RequestTimeoutMs);
        connect(m_timer, &QTimer::timeout, this, &ChangeLogViewer::onRequestTimeout);
    }
    m_timer->start();
}

QString ChangeLogViewer::getRemoteUrl()
{
    // Later calls only draw from what the first call collected; the files are read once per
    // dialog.
    if (m_sourcesRead)
        return getRandomMirror();
    m_sourcesRead = true;

    const QString root = Configuration::getAppRootPath();
    const QString updateIni = root + "/update.ini";
    if (QFile::exists(updateIni)) {
        QSettings settings(updateIni, QSettings::IniFormat);
        // When the alpha entry is set, it is returned without being added to m_sources, so after
        // it fails the next call finds the list empty and the fetch fails.
        const QString alpha = settingText(settings, "Channel/alpha");
        // The alpha tree is the only source; it is not kept for a second try.
        if (!alpha.isEmpty())
            return alpha;
    }

    const QString mirrorsIni = root + "/mirrors.ini";
    if (!QFile::exists(mirrorsIni))
        return QString();
    // The pool's own reader, so a name is matched to its section the same way.
    for (const Mirrors::ConfiguredMirror& mirror : Mirrors::readConfigured(mirrorsIni)) {
        if (!mirror.url.isEmpty())
            m_sources.append(mirror.url);
    }
    return getRandomMirror();
}

QString ChangeLogViewer::getRandomMirror()
{
    if (m_sources.isEmpty())
        return QString();
    // takeAt removes the chosen URL, which is how each source is tried at most once.
    return m_sources.takeAt(RandomGenerator::next() % m_sources.size());
}

void ChangeLogViewer::onRequestTimeout()
{
    // The abort finishes the reply with an error: the next source follows.
    if (m_reply)
        m_reply->abort();
}

void ChangeLogViewer::onReadyRead()
{
    if (!m_reply)
        return;
    // Reads at most one byte beyond the limit, enough to tell that the body is too long: with
    // MaxBytes − 10 bytes held, up to 11 more are read, and 11 make the size MaxBytes + 1.
    m_body += m_reply->read(MaxBytes + 1 - m_body.size());
    if (m_body.size() <= MaxBytes)
        return;
    // Cut off: what arrived is shown, the rest is never read.
    QNetworkReply* reply = m_reply;
    // m_reply is cleared and the reply disconnected before abort(), so the finished signal that
    // abort() emits neither reaches onRequestFinished nor starts the next source.
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    if (m_timer)
        m_timer->stop();
    m_body.truncate(MaxBytes);
    load(decodedText(m_body) + QLatin1Char('\n')
         + tr("(The change log is longer than %1 MiB; the rest is not shown.)").arg(MaxBytes / (1024 * 1024)));
    m_body.clear();
}

void ChangeLogViewer::onRequestFinished()
{
    if (!m_reply)
        return;
    // Drains whatever is still buffered; if that drain hit the size limit, the reply has already
    // been dropped and the text shown.
    onReadyRead();
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    reply->deleteLater();
    if (m_timer)
        m_timer->stop();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A 3xx status counts as a failure because redirects are not followed. A status of 0 (no HTTP
    // status) passes as long as there is no network error.
    if (reply->error() == QNetworkReply::NoError && (status < 300 || status >= 400)) {
        const QString text = decodedText(m_body);
        m_body.clear();
        // A successful reply whose body carries a "document has moved" page is also treated as a
        // failed source.
        if (!text.contains(QLatin1String("document has moved"))) {
            load(text);
            return;
        }
    }
    // Any failure, timeout included, moves on to the next source with the stored version.
    requestRemote(QString());
}

void ChangeLogViewer::load(const QString& text)
{
    // The change log is unsigned: as HTML it could load local files.
    m_textEdit->setPlainText(text);
    if (text.isEmpty())
        return;

    const QFontMetrics metrics(m_textEdit->font());
    int widest = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines)
        widest = qMax(widest, metrics.horizontalAdvance(line));
    // Fits the widest line plus 50 pixels of margin, e.g. a widest line of 700 gives 750. It falls
    // back to DefaultWidth when every line is empty.
    int width = widest > 0 ? widest + 50 : int(DefaultWidth);
    int height = DefaultHeight;

    const QScreen* display = screen();
    const QRect available = display ? display->availableGeometry() : QRect();
    // Both sizes are clamped to the screen's usable area, so a very wide log does not open larger
    // than the display. With no screen, the unclamped size is used.
    if (available.isValid()) {
        width = qMin(width, available.width());
        height = qMin(height, available.height());
    }
    resize(width, height);
}
