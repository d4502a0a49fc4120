#pragma once

#include <QByteArray>
#include <QString>

// With TESSALY_TEST_EVIDENCE_DIR set, a test run leaves behind what the search for secrets in
// the run's output needs: every secret it exchanged with the reference service, in
// secrets/<pid>.txt ("kind<TAB>value" lines, kept apart from every log), and the service's own
// output, in logs/. Without the variable nothing is recorded.
namespace tessaly::test::evidence {

bool enabled();

// Records one secret, e.g. ("transport key", the key's Base64 text).
void recordSecret(const QString& kind, const QString& value);

// From now on, the secrets in every request body and opened answer of the core's REST client:
// tokens, passwords of every kind, share passwords. Installs itself once.
void recordWireSecrets();

// Appends a service process's output to a file of its own under logs/.
void keepServiceOutput(const QByteArray& output);

} // namespace tessaly::test::evidence
