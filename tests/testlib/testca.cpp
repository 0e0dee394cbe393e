// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#include "testlib/testca.h"

#include <QFile>
#include <QProcess>

// Creates a self-signed CA key and certificate, valid for two days, in the temporary directory.
// m_valid is false if the directory or openssl failed; m_error then holds openssl's output.
TestCa::TestCa()
    : m_valid(false)
{
    m_valid = m_dir.isValid()
              && openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                          "/CN=Corvane test CA", "-keyout", m_dir.filePath("ca.key"), "-out", caCertificate(),
                          "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"});
}

QString TestCa::caCertificate() const
{
    return m_dir.filePath("ca.pem");
}

// One setting line, e.g. "cafile=<dir>/ca.pem" followed by a newline, pointing at the CA
// certificate.
QByteArray TestCa::cafileSetting() const
{
    return "cafile=" + caCertificate().toUtf8() + '\n';
}

QString TestCa::certificate(const QString& name) const
{
    return m_dir.filePath(name + ".pem");
}

QString TestCa::key(const QString& name) const
{
    return m_dir.filePath(name + ".key");
}

// The certificate carries the address as an IP subjectAltName. With selfSigned the CA is not used
// at all. Otherwise the extension goes into a file, because "x509 -req" takes extensions only
// through -extfile. A request is then created and signed with the CA key, and -CAcreateserial
// creates the serial file on first use. An existing name's files are overwritten.
bool TestCa::issueServer(const QString& address, const QString& name, bool selfSigned)
{
    const QString san = "subjectAltName=IP:" + address;
    if (selfSigned)
        return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + address,
                        "-keyout", key(name), "-out", certificate(name), "-addext", san});
    QFile ext(m_dir.filePath(name + ".ext"));
    if (!ext.open(QIODevice::WriteOnly) || ext.write(san.toLatin1() + "\n") <= 0)
        return false;
    ext.close();
    return openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + address, "-keyout", key(name), "-out",
                    m_dir.filePath(name + ".csr")})
           && openssl({"x509", "-req", "-in", m_dir.filePath(name + ".csr"), "-CA", caCertificate(), "-CAkey",
                       m_dir.filePath("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext.fileName(), "-out",
                       certificate(name)});
}

// Channels are merged so the error text holds all of openssl's output. Failing to start, running
// past 60 s, crashing and a non-zero exit all return false.
bool TestCa::openssl(const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", args);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = "openssl " + args.join(' ') + ": " + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}
