// The REST client's side of an answer, from the raw bytes of the connection: the HTTP/1.1 reader
// (status line, headers, Content-Length, chunked coding, end of connection), then the receiving
// rules (character set, JSON, envelope). The first byte says how the bytes arrive (in pieces of
// which size, and whether the connection ends after them); arriving in pieces must make no
// difference. With its top bit set, the rest is also taken as an answer's plaintext and sealed
// here, so that the opening of an authentic envelope is reached.

#include "fuzz_qt.h"

#include <api.h>
#include <http_answer_reader.h>
#include <protocol/json_text.h>

using namespace tessaly;

namespace {

struct Outcome {
    HttpAnswerReader::Progress progress;
    int status = 0;
    QByteArray contentType;
    QByteArray body;

    bool operator==(const Outcome&) const = default;
};

constexpr qint64 maxBody = 1 << 20;

Outcome readInPieces(QByteArrayView bytes, qsizetype piece, bool connectionEnds) {
    Outcome outcome;
    HttpAnswerReader reader(maxBody, [&outcome](QByteArrayView body) {
        outcome.body += body;
        return true;
    });
    outcome.progress = HttpAnswerReader::Progress::More;
    for (qsizetype at = 0; at < bytes.size() && outcome.progress == HttpAnswerReader::Progress::More; at += piece)
        outcome.progress = reader.read(bytes.sliced(at, std::min(piece, bytes.size() - at)));
    if (outcome.progress == HttpAnswerReader::Progress::More && connectionEnds)
        outcome.progress = reader.end();
    outcome.status = reader.status();
    outcome.contentType = reader.contentType();
    return outcome;
}

bool isCannotConnect(const APIResponse& response) {
    const APIResponse expected = APIResponse::cannotConnect();
    return response.code == expected.code && response.data == expected.data;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::startCore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest = fuzz::textOf(data + 1, size - 1);
    const QByteArray bytes = fuzz::bytesOf(rest);
    const qsizetype piece = (data[0] & 0x0F) + 1;
    const bool connectionEnds = (data[0] & 0x10) != 0;

    const Outcome whole = readInPieces(bytes, bytes.size() + 1, connectionEnds);
    const Outcome pieces = readInPieces(bytes, piece, connectionEnds);
    if (whole.progress != HttpAnswerReader::Progress::Failed || pieces.progress != HttpAnswerReader::Progress::Failed)
        fuzz::check(whole == pieces, "an answer reads the same whole or in pieces");
    fuzz::check(whole.body.size() <= maxBody, "no more body than the limit");

    if (whole.progress == HttpAnswerReader::Progress::Complete) {
        fuzz::check(whole.status >= 200 && whole.status <= 999, "a whole answer has a final status");
        const APIResponse response = API::readAnswer(whole.status, whole.contentType, whole.body);
        fuzz::check(response.code == whole.status || isCannotConnect(response),
                    "the answer's status is kept, or the answer is unusable");
    }

    if ((data[0] & 0x80) != 0) {
        // An authentic envelope, bare or under "encrypted", opens to its object; anything else
        // in it is unusable.
        const auto plain = protocol::parseJsonText(rest);
        const bool isObject = plain && plain->is_object();
        const Json envelope = fuzz::sealedEnvelope(rest, true);
        const Json wrapped = {{"encrypted", envelope}};
        for (const Json& body : {envelope, wrapped}) {
            const std::string text = protocol::toJsonText(body);
            const APIResponse response =
                API::readAnswer(201, "application/json; charset=utf-8", fuzz::bytesOf(text));
            if (isObject)
                fuzz::check(response.code == 201 && response.data == *plain, "an authentic envelope opens");
            else
                fuzz::check(isCannotConnect(response), "an envelope of something else is unusable");
        }
    }
    return 0;
}
