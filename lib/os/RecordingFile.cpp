/*
 * Keeps what the platforms share: both ways of opening lead to Open with their access, and
 * destruction closes whatever is still open.
 */
#include "RecordingFile.h"

namespace nvx {

RecordingFile::~RecordingFile()
{
    Close();
}

Status RecordingFile::OpenToRead(const char* path)
{
    return Open(path, Access::Read);
}

Status RecordingFile::OpenToAppend(const char* path)
{
    return Open(path, Access::Append);
}

Status RecordingFile::Failed(const char* stage, std::string reason) const
{
    return Status::Error(stage, path_, std::move(reason));
}

}  // namespace nvx
