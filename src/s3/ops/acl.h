// Access-control lists as S3 answers them for a bucket whose ACLs are disabled: the owner has
// full control and nobody else has anything. Reads answer that policy; writes, canned ACLs and
// grant headers are accepted only when they ask for exactly that. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "s3/http_types.h"

namespace hollin::s3 {

// Whether the request's "x-amz-acl" and "x-amz-grant-*" headers ask for no more than the
// owner's full control: no such header, the canned ACLs "private" and
// "bucket-owner-full-control", and full control granted to the owner's id alone.
bool asksOnlyForOwnerControl(const HeaderMap& headers, std::string_view owner);

}  // namespace hollin::s3
