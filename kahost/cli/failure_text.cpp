/*
 * Turns caught exceptions and curve warnings into the single lines a user reads. One function
 * rethrows the held exception and picks subject and reason by its type, and the other prints each
 * collected warning on stderr.
 */
#include "cli/failure_text.h"

#include <cstdio>
#include <new>
#include <stdexcept>

#include "common/host_failure.h"
#include "common/printable_text.h"
#include "kahost/error.h"

namespace kahost {

std::string failureLine(std::exception_ptr failure, const std::string& subject)
{
    const auto line = [](const std::string& who, const std::string& why) {
        return "kahost: " + (who.empty() ? "" : printableText(who) + ": ") + printableText(why);
    };
    // The pointer must hold an exception, since rethrowing a null one is undefined. The handlers
    // are tried in order, so bad_alloc has to stay ahead of its base std::exception to keep its
    // own wording.
    try {
        std::rethrow_exception(failure);
    } catch (const HostFailure& f) {
        return line(f.subject(), f.reason());
    } catch (const Error& e) {
        // The caller's subject wins here; the error's identifier stands in only when that subject
        // is empty.
        return line(subject.empty() ? e.identifier() : subject, e.text());
    } catch (const std::bad_alloc&) {
        return line(subject, "out of memory");
    } catch (const std::exception& e) {
        // Anything else a module or its libraries let through.
        return line(subject, std::string("unexpected failure: ") + e.what());
    } catch (...) {
        return line(subject, "unexpected failure: an exception of unknown type");
    }
}

void printCurveWarnings(const CurveWarnings& warnings)
{
    for (const CurveWarning& warning : warnings.all())
        std::fprintf(stderr, "warning: %s: %s\n", warning.identifier.c_str(), printableText(warning.text).c_str());
}

}  // namespace kahost
