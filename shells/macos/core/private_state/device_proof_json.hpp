#pragma once
// The JSON writers of the device proof records, for the account code's own sources only: each
// writes the record's keys in its order and leaves absent optional members out.

#include <nlohmann/json.hpp>

#include "private_state/device_proof_records.hpp"

namespace velmora::mac::device_proof_json {

nlohmann::ordered_json encode(const AccountDeviceRequestProof& proof);
nlohmann::ordered_json encode(const AccountLoginDeviceProof& proof);
nlohmann::ordered_json encode(const AccountRegistrationDeviceClaim& claim);
nlohmann::ordered_json encode(const AccountAuthDeviceSessionRequest& request);
nlohmann::ordered_json encode(const AccountDeviceRequestKeyRotationState& state);
nlohmann::ordered_json encode(const AccountDeviceRequestKeyRotationRequest& request);
nlohmann::ordered_json encode(const AccountDeviceEnrollmentGrant& grant);

}  // namespace velmora::mac::device_proof_json
