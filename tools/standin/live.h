#pragma once
// The stand-in's live tutor: a WebSocket on /live that answers each question (a text
// message) with the tutor's reply streamed a few words at a time, as JSON messages
// {"type":"chunk","text":...} and, at the end, {"type":"done"}.

#include <string>

#include "platform/http/handler.h"

namespace vestrel::standin {

// Serves one upgrade on the request's own connection until the page closes it. user is
// who the session cookie names (empty: a guest). origin is the only Origin accepted, as
// a service that guards against cross-site WebSocket hijacking checks it.
void ServeLiveTutor(http::ResponseWriter& w, http::Request& r, const std::string& user,
                    const std::string& origin);

}  // namespace vestrel::standin
