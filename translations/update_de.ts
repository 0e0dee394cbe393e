<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- SPDX-License-Identifier: MIT -->
<!-- SPDX-FileCopyrightText: 2026 The Corvane updater developers -->
<TS version="2.1" language="de_DE">
<context>
    <name>ChangeLogViewer</name>
    <message>
        <source>Changelog</source>
        <translation>Änderungsprotokoll</translation>
    </message>
    <message>
        <source>Loading...</source>
        <translation>Wird geladen...</translation>
    </message>
    <message>
        <source>Failed to load changelog.</source>
        <translation>Das Änderungsprotokoll konnte nicht geladen werden.</translation>
    </message>
    <message>
        <source>(The change log is longer than %1 MiB; the rest is not shown.)</source>
        <translation>(Das Änderungsprotokoll ist länger als %1 MiB; der Rest wird nicht angezeigt.)</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Corvane 3 Client Update</source>
        <translation>Corvane 3 Client-Aktualisierung</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message>
        <source>View Changes</source>
        <translation>Änderungen anzeigen</translation>
    </message>
    <message>
        <source>Start Update</source>
        <translation>Aktualisierung starten</translation>
    </message>
    <message>
        <source>Stable</source>
        <translation>Stabil</translation>
    </message>
    <message>
        <source>Beta</source>
        <translation>Beta</translation>
    </message>
    <message>
        <source>Alpha</source>
        <translation>Alpha</translation>
    </message>
    <message>
        <source>Update to Corvane %1</source>
        <translation>Aktualisierung auf Corvane %1</translation>
    </message>
    <message>
        <source>You are currently on &lt;strong&gt;%1 channel&lt;/strong&gt;.</source>
        <translation>Sie verwenden derzeit den &lt;strong&gt;Kanal %1&lt;/strong&gt;.</translation>
    </message>
    <message>
        <source>%1 KB / %2 KB</source>
        <translation>%1 KB / %2 KB</translation>
    </message>
    <message>
        <source>%1 KB/s</source>
        <translation>%1 KB/s</translation>
    </message>
    <message>
        <source>Start Corvane</source>
        <translation>Corvane starten</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>Neu starten</translation>
    </message>
    <message>
        <source>Update cancelled</source>
        <translation>Aktualisierung abgebrochen</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisierung</translation>
    </message>
    <message>
        <source>Update cancelled. Push &quot;Details&quot; to check reasons.</source>
        <translation>Aktualisierung abgebrochen. Unter „Details“ finden Sie die Gründe.</translation>
    </message>
    <message>
        <source>Click to open &quot;%1://%2&quot;</source>
        <translation>Klicken, um „%1://%2“ zu öffnen</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
    <message>
        <source>&lt;p&gt;Update in progress.&lt;/p&gt;&lt;p&gt;Are you sure you want to abort?&lt;/p&gt;</source>
        <translation>&lt;p&gt;Die Aktualisierung läuft.&lt;/p&gt;&lt;p&gt;Möchten Sie sie wirklich abbrechen?&lt;/p&gt;</translation>
    </message>
</context>
<context>
    <name>Mirrors</name>
    <message>
        <source>There are no (more) known working mirrors available</source>
        <translation>Es sind keine (weiteren) funktionierenden Spiegelserver bekannt</translation>
    </message>
    <message>
        <source>Mirror %1 failed too many times, removing</source>
        <translation>Spiegelserver %1 ist zu oft ausgefallen und wird entfernt</translation>
    </message>
    <message>
        <source>Mirror %1: no certificate could be read from its cafile, not using it</source>
        <translation>Spiegelserver %1: Aus seiner cafile konnte kein Zertifikat gelesen werden, er wird nicht verwendet</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Invalid version nr (%1)</source>
        <translation>Ungültige Versionsnummer (%1)</translation>
    </message>
    <message>
        <source>Update server returned invalid version nr (%1)</source>
        <translation>Der Aktualisierungsserver lieferte eine ungültige Versionsnummer (%1)</translation>
    </message>
    <message>
        <source>Failed to query latest client
version from update server.</source>
        <translation>Die neueste Client-Version konnte nicht
vom Aktualisierungsserver abgefragt werden.</translation>
    </message>
    <message>
        <source>The installation in %1 cannot be updated by this user (%2). Start the update as a user who may change the installation.</source>
        <translation>Die Installation in %1 kann von diesem Benutzer nicht aktualisiert werden (%2). Starten Sie die Aktualisierung als ein Benutzer, der die Installation ändern darf.</translation>
    </message>
    <message>
        <source>process %1</source>
        <translation>Prozess %1</translation>
    </message>
    <message>
        <source>another process</source>
        <translation>ein anderer Prozess</translation>
    </message>
    <message>
        <source>Another updater (%1) is updating the installation in %2 and does not answer. Wait until it has ended, or end it, then start the update again.</source>
        <translation>Ein anderes Aktualisierungsprogramm (%1) aktualisiert die Installation in %2 und antwortet nicht. Warten Sie, bis es beendet ist, oder beenden Sie es, und starten Sie die Aktualisierung dann erneut.</translation>
    </message>
    <message>
        <source>Refusing to install version %1: version %2 is installed, and a release is never replaced by an older one. To go back on purpose, change the update channel in update.ini.</source>
        <translation>Version %1 wird nicht installiert: Version %2 ist installiert, und eine Version wird nie durch eine ältere ersetzt. Um bewusst zurückzugehen, ändern Sie den Aktualisierungskanal in update.ini.</translation>
    </message>
    <message>
        <source>The version list of update server %1 has no entry for the %2 channel.
Ask the publisher to announce a release on it, or change the channel in [Channel] of %3.</source>
        <translation>Die Versionsliste des Aktualisierungsservers %1 enthält keinen Eintrag für den Kanal %2.
Bitten Sie den Herausgeber, dort eine Version anzukündigen, oder ändern Sie den Kanal in [Channel] von %3.</translation>
    </message>
    <message>
        <source>No answer from %1 on UDP port %2. Check the network, or &quot;server&quot; in [update] of %3.</source>
        <translation>Keine Antwort von %1 auf UDP-Port %2. Prüfen Sie das Netzwerk oder &quot;server&quot; in [update] von %3.</translation>
    </message>
</context>
</TS>
