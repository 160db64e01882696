/*
 * Converts the auth records to and from JSON objects. Each toJSON builds a json::Object member by
 * member, and each fromJSON chains Reader gets and returns its error(). Two shared helpers write
 * and read a TechCode's members, so the technician list element and the create reply share one
 * layout. The create reply adds "code" after those members in the same object.
 */
#include "protocol/auth_records.h"

namespace tarrow::protocol {

namespace {

// LastUsed goes through putOptTime, so "last_used" stays out while the optional is empty.
void putTechCode(json::Object& o, const TechCode& r) {
  o.put("id", r.ID).put("name", r.Name).put("prefix", r.Prefix);
  o.putTime("created_at", r.CreatedAt).putOptTime("last_used", r.LastUsed);
}

// Returns the reader itself so that a caller can chain further gets, as the create reply does for
// "code".
json::Reader& getTechCode(json::Reader& rd, TechCode& r) {
  return rd.get("id", r.ID)
      .get("name", r.Name)
      .get("prefix", r.Prefix)
      .get("created_at", r.CreatedAt)
      .get("last_used", r.LastUsed);
}

}  // namespace

json::Value toJSON(const TechCode& r) {
  json::Object o;
  putTechCode(o, r);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, TechCode& r) {
  json::Reader rd(v);
  return getTechCode(rd, r).error();
}

json::Value toJSON(const AuthStatus& r) {
  json::Object o;
  o.put("setup_required", r.SetupRequired).put("authenticated", r.Authenticated);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, AuthStatus& r) {
  return json::Reader(v)
      .get("setup_required", r.SetupRequired)
      .get("authenticated", r.Authenticated)
      .error();
}

json::Value toJSON(const SetupRequest& r) {
  json::Object o;
  o.put("password", r.Password);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, SetupRequest& r) {
  return json::Reader(v).get("password", r.Password).error();
}

json::Value toJSON(const LoginRequest& r) {
  json::Object o;
  o.put("password", r.Password);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, LoginRequest& r) {
  return json::Reader(v).get("password", r.Password).error();
}

json::Value toJSON(const PasswordChangeRequest& r) {
  json::Object o;
  o.put("current", r.Current).put("new", r.New);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, PasswordChangeRequest& r) {
  return json::Reader(v).get("current", r.Current).get("new", r.New).error();
}

json::Value toJSON(const WhoamiReply& r) {
  json::Object o;
  // "name" is left out when empty, so an admin reply carries only "role".
  o.put("role", r.Role).putOmitEmpty("name", r.Name);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, WhoamiReply& r) {
  return json::Reader(v).get("role", r.Role).get("name", r.Name).error();
}

json::Value toJSON(const TechCreateRequest& r) {
  json::Object o;
  o.put("name", r.Name);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, TechCreateRequest& r) {
  return json::Reader(v).get("name", r.Name).error();
}

json::Value toJSON(const TechCreateReply& r) {
  json::Object o;
  // The code's members sit flat in the reply object, not nested under a key, with "code" written
  // last.
  putTechCode(o, r.Tech);
  o.put("code", r.Code);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, TechCreateReply& r) {
  json::Reader rd(v);
  return getTechCode(rd, r.Tech).get("code", r.Code).error();
}

}  // namespace tarrow::protocol
