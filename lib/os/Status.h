// The one error type of the libraries above the client: what was being done
// (the stage), what it was done to (a file, a command, a provider), and the
// system's or the peer's own words. Libraries return it and never exit; a
// program decides what a failure means and how to say it.
#ifndef NVX_OS_STATUS_H
#define NVX_OS_STATUS_H

#include <string>
#include <utility>

namespace nvx {

class Status {
public:
    Status() = default;  // success

    static Status Error(std::string stage, std::string subject, std::string reason) {
        Status status;
        status.failed_ = true;
        status.stage_ = std::move(stage);
        status.subject_ = std::move(subject);
        status.reason_ = std::move(reason);
        return status;
    }

    bool ok() const { return !failed_; }
    const std::string& stage() const { return stage_; }
    const std::string& subject() const { return subject_; }
    const std::string& reason() const { return reason_; }

    // "open recording.txt: Permission denied"; the subject is left out when
    // there is none. Callers that show it on a terminal escape the subject
    // and the reason, which may hold a peer's bytes.
    std::string ToString() const {
        if (!failed_)
            return "ok";
        std::string text = stage_;
        if (!subject_.empty())
            text += " " + subject_;
        return text + ": " + reason_;
    }

private:
    bool failed_ = false;
    std::string stage_, subject_, reason_;
};

}  // namespace nvx

#endif
