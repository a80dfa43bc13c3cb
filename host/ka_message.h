// The host's message facility.
//
// A message is sent by constructing a temporary identifier object and
// passing it here. The error function does not return: it unwinds the
// caller's frames exception-style, running destructors, back to the host.
#pragma once

// Base of every message identifier. Identifier classes come from the host's
// message resource libraries; each fixes its identifier and its text.
class BaseMsgID {
public:
    BaseMsgID(const BaseMsgID&) = delete;
    BaseMsgID& operator=(const BaseMsgID&) = delete;

    // Text form of the identifier, "component:area:name".
    const char* identifier() const { return identifier_; }
    // The message shown to the user.
    const char* text() const { return text_; }

protected:
    BaseMsgID(const char* identifier, const char* text) : identifier_(identifier), text_(text) {}
    ~BaseMsgID() = default;

private:
    const char* identifier_;
    const char* text_;
};

[[noreturn]] void kaErrMsgId(const BaseMsgID& id);
void kaWarningMsgId(const BaseMsgID& id);
