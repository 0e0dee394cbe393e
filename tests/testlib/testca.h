// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A certificate authority made for one test with openssl, and server
// certificates it signs for a loopback address (as subjectAltName IP), for
// TLS mirrors. Files are PEM in a temporary directory removed with it.
//
//   TestCa ca;
//   QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
//   QVERIFY(ca.issueServer("127.0.37.20", "server"));
//   mirror.enableTls(ca.certificate("server"), ca.key("server"));
// or, in one step, mirror.enableTls(ca, "server"), and ca.cafileSetting()
// in the mirror's section of mirrors.ini.
class TestCa
{
public:
    TestCa();
    bool isValid() const { return m_valid; }
    QString errorString() const { return m_error; }
    // The authority's own certificate: what a client trusts.
    QString caCertificate() const;
    // "cafile=<caCertificate()>\n": a mirror's line in mirrors.ini that
    // trusts this authority.
    QByteArray cafileSetting() const;
    // A key and certificate for address named `name`, signed by this
    // authority, or self-signed (trusted by nobody).
    bool issueServer(const QString& address, const QString& name, bool selfSigned = false);
    QString certificate(const QString& name) const;
    QString key(const QString& name) const;

private:
    bool openssl(const QStringList& args);

    QTemporaryDir m_dir;
    bool m_valid;
    QString m_error;
};
