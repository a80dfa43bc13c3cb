// The host's message facility.

#include <cstdio>

#include "call_scope.h"
#include "host/ka_message.h"
#include "host_call_recording.h"
#include "kahost/error.h"

void kaErrMsgId(const BaseMsgID& id)
{
    kahost::detail::recordHostCall("kaErrMsgId", nullptr, [&id] { return std::string(id.identifier()); });
    throw kahost::ModuleError(id.identifier(), id.text());
}

// A warning raised during a call is handed to the caller with the call's
// result; one raised outside any call goes straight to standard error.
void kaWarningMsgId(const BaseMsgID& id)
{
    kahost::detail::recordHostCall("kaWarningMsgId", nullptr, [&id] { return std::string(id.identifier()); });
    if (kahost::CallScope* scope = kahost::CallScope::current()) {
        scope->warnings().push_back({id.identifier(), id.text()});
        return;
    }
    std::fprintf(stderr, "warning: %s: %s\n", id.identifier(), id.text());
}
