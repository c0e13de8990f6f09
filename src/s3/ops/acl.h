// Access-control lists as S3 answers them for a bucket whose ACLs are disabled: the owner has
// full control and nobody else has anything. Reads answer that policy; writes, canned ACLs and
// grant headers are accepted only when they ask for exactly that. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "accounts/larder_access.h"
#include "s3/http_types.h"

namespace hollin::s3 {

class ServerWriter;

// Who owns an account's buckets, objects and uploads, as every answer names them (ACLs,
// ListBuckets, listings, uploads and parts): the account's access name, as ID and as
// DisplayName alike.
struct S3Owner {
  std::string id;
  std::string displayName;
};
S3Owner accountOwner(const accounts::LarderAccess& account);

// Writes "<element>" with the owner's ID and DisplayName ("Owner", "Initiator").
void writeOwnerElement(ServerWriter& out, const accounts::LarderAccess& account,
                       std::string_view element = "Owner");

// Whether the request's "x-amz-acl" and "x-amz-grant-*" headers ask for no more than the
// owner's full control: no such header, the canned ACLs "private" and
// "bucket-owner-full-control", and full control granted to the account owner's id alone.
bool asksOnlyForOwnerControl(const HeaderMap& headers, const accounts::LarderAccess& account);

}  // namespace hollin::s3
