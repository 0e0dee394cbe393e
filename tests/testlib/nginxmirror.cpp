// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/nginxmirror.h"

#include "testlib/loopbackport.h"
#include "testlib/testca.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTextStream>

NginxMirror::NginxMirror(const QString& address)
    : m_address(address)
    , m_port(0)
{
}

// Stops nginx and waits for it, so no server outlives the object, also when a test returns early.
NginxMirror::~NginxMirror()
{
    stop();
}

void NginxMirror::setExtraServerConfig(const QString& directives)
{
    m_extra = directives;
}

void NginxMirror::enableTls(const QString& certificateFile, const QString& keyFile)
{
    m_certificate = certificateFile;
    m_key = keyFile;
}

// Issues a certificate whose subjectAltName is this mirror's IP address, then uses its files as in
// the other overload. When the CA is invalid or issuing fails, the TLS settings stay as they were
// and this returns false.
bool NginxMirror::enableTls(TestCa& ca, const QString& name)
{
    if (!ca.isValid() || !ca.issueServer(m_address, name))
        return false;
    enableTls(ca.certificate(name), ca.key(name));
    return true;
}

// Stops any earlier run first, so a second start() begins again on a new port with a freshly
// written configuration. QHostAddress cannot parse a host name, so isLoopback() is false for one
// and names are refused as well as non-loopback IPs. Each of the five attempts picks its own port,
// and m_error keeps the last attempt's message.
bool NginxMirror::start(const QString& root)
{
    stop();
    if (!QHostAddress(m_address).isLoopback()) {
        m_error = "not a loopback address: " + m_address;
        return false;
    }
    // The prefix directory is created when the object is constructed; it is invalid if that
    // failed.
    if (!m_prefix.isValid()) {
        m_error = "no temporary directory";
        return false;
    }
    // A port found free can be taken by someone else before nginx binds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startOnce(root))
            return true;
    }
    return false;
}

// Writes the whole configuration on every attempt, because the port in the listen directive
// changes between attempts.
bool NginxMirror::startOnce(const QString& root)
{
    // findFree() gives 0 when it finds no port; 0 is never put into the configuration.
    m_port = LoopbackPort::findFree(m_address);
    if (m_port == 0) {
        m_error = "no free port on " + m_address;
        return false;
    }
    const QString prefix = m_prefix.path();
    // Holds the temp paths set below, so nginx writes nothing outside the prefix.
    QDir(prefix).mkpath("temp");
    // nginx appends to existing logs, so they are removed first and the readers below see only
    // this run's requests.
    QFile::remove(accessLogPath());
    QFile::remove(prefix + "/transfers.log");
    QFile::remove(prefix + "/connections.log");
    QFile conf(prefix + "/nginx.conf");
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = conf.errorString();
        return false;
    }
    QTextStream out(&conf);
    // One process, in the foreground: stopping it needs no pid file.
    out << "daemon off;\n"
        << "master_process off;\n"
        << "worker_processes 1;\n"
        << "pid " << prefix << "/nginx.pid;\n"
        << "error_log " << prefix << "/error.log warn;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n"
        << "  default_type application/octet-stream;\n"
        << "  log_format plain '$request_method $request_uri $status $body_bytes_sent $server_protocol';\n"
        << "  access_log " << accessLogPath() << " plain;\n"
        << "  log_format transfers '$request_uri $status $bytes_sent $http_range';\n"
        << "  access_log " << prefix << "/transfers.log transfers;\n"
        << "  log_format connections '$connection $connection_requests $pipe $msec $request_time $request_uri';\n"
        << "  access_log " << prefix << "/connections.log connections;\n"
        << "  client_body_temp_path " << prefix << "/temp/body;\n"
        << "  proxy_temp_path " << prefix << "/temp/proxy;\n"
        << "  fastcgi_temp_path " << prefix << "/temp/fastcgi;\n"
        << "  uwsgi_temp_path " << prefix << "/temp/uwsgi;\n"
        << "  scgi_temp_path " << prefix << "/temp/scgi;\n"
        << "  sendfile on;\n"
        << "  keepalive_requests 100000;\n"
        << "  server {\n"
        << "    listen " << m_address << ":" << m_port << (m_certificate.isEmpty() ? (m_http2 ? " http2" : "") : " ssl http2") << ";\n"
        << (m_certificate.isEmpty() ? QString()
                                    : "    ssl_certificate " + m_certificate + ";\n    ssl_certificate_key " + m_key
                                          + ";\n")
        << "    server_name mirror;\n"
        << "    root " << root << ";\n"
        << "    autoindex off;\n"
        << "    " << m_extra << "\n"
        << "  }\n"
        << "}\n";
    // Flushed and closed before nginx is started, so nginx reads the complete file.
    out.flush();
    conf.close();

    // -p, -c and -e point the prefix, the configuration and the early error log into the temporary
    // directory. The result is startServer()'s, with its message placed in m_error.
    return LoopbackPort::startServer(m_process, "/usr/sbin/nginx",
                                     {"-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"},
                                     m_address, m_port, prefix + "/error.log", &m_error);
}

// Also called from start() and the destructor when no server has been started.
void NginxMirror::stop()
{
    LoopbackPort::stopServer(m_process);
}

bool NginxMirror::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

QString NginxMirror::baseUrl() const
{
    return QString("%1://%2:%3").arg(m_certificate.isEmpty() ? "http" : "https", m_address).arg(m_port);
}

QString NginxMirror::accessLogPath() const
{
    return m_prefix.path() + "/access.log";
}

// Empty when the file does not exist yet. SkipEmptyParts drops the empty piece after the final
// newline.
QStringList NginxMirror::accessLog() const
{
    QFile file(accessLogPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

QStringList NginxMirror::transferLog() const
{
    QFile file(m_prefix.path() + "/transfers.log");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Parses the "connections" format written above. The $pipe field is "p" for a pipelined request.
// $msec and $request_time are seconds with a fraction; e.g. "12.345" and "0.250" give completedMs
// 12345 and startedMs 12095. Lines with fewer than six fields, such as the empty one after the
// last newline, are skipped.
QList<NginxMirror::Request> NginxMirror::connectionLog() const
{
    QList<Request> requests;
    QFile file(m_prefix.path() + "/connections.log");
    if (!file.open(QIODevice::ReadOnly))
        return requests;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 6)
            continue;
        Request request;
        request.connection = fields.at(0).toLongLong();
        request.connectionRequests = fields.at(1).toInt();
        request.pipelined = fields.at(2) == "p";
        request.completedMs = qint64(fields.at(3).toDouble() * 1000);
        request.startedMs = request.completedMs - qint64(fields.at(4).toDouble() * 1000);
        request.uri = QString::fromUtf8(fields.at(5));
        requests.append(request);
    }
    return requests;
}

// Sums the third field ($bytes_sent) of every transfer line whose URI equals path exactly, query
// included. E.g. two range requests that sent 1000 and 500 bytes give 1500.
qint64 NginxMirror::bytesSent(const QString& path) const
{
    qint64 total = 0;
    for (const QString& line : transferLog()) {
        const QStringList fields = line.split(' ');
        if (fields.size() >= 3 && fields.at(0) == path)
            total += fields.at(2).toLongLong();
    }
    return total;
}

// The first field is the method and the second the URI; only GET lines count, so HEAD requests are
// left out.
QStringList NginxMirror::requestedPaths() const
{
    QStringList paths;
    const QStringList lines = accessLog();
    for (const QString& line : lines) {
        const QStringList fields = line.split(' ');
        if (fields.size() >= 2 && fields.at(0) == QLatin1String("GET"))
            paths << fields.at(1);
    }
    return paths;
}

int NginxMirror::requestCount(const QString& path) const
{
    return int(requestedPaths().count(path));
}
