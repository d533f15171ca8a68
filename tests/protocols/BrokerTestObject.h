// A subprotocol object for the broker tests: every event and broker hook it sees becomes one
// line "<label> <what> <payload>" in a shared recorder.
#pragma once

#include <string>

#include "EventRecorder.h"
#include "qzvWebSocket_Protocol_Broker_Client.h"

namespace qzv::test {

// Records each event as "<label> <what> <payload>", so a test can compare the exact order of lines
// across several objects.
struct BrokerTestObject : TqzvWSProtocol_Client_Base {
  BrokerTestObject(EventRecorder& r, std::string label, const std::string& protocol,
                   const std::string& guid = "")
      : rec(r), name(std::move(label)) {
    SetProtocol(protocol);
    SetGuid(guid);
    // The handlers capture this and write into rec, so the object and the recorder must outlive
    // any event delivered to them.
    OnMessage = [this](TqzvWSConnection*, const std::string& t) { rec.Add(name + " text " + t); };
    OnBinary = [this](TqzvWSConnection*, const std::string& d) { rec.Add(name + " binary " + d); };
    OnFragmented = [this](TqzvWSConnection*, const std::string& d, TOpcode, bool more) {
      rec.Add(name + " fragment " + d + (more ? " more" : " last"));
    };
  }
  // WaitForEvents runs before name and rec go away, since the handlers use both.
  ~BrokerTestObject() override { WaitForEvents(); }
  void DoBrokerConnect(TqzvWSConnection*) override { rec.Add(name + " broker-connect"); }
  void DoBeforeBrokerDisconnect(TqzvWSConnection*) override { rec.Add(name + " before"); }
  void DoAfterBrokerDisconnect(TqzvWSConnection*) override { rec.Add(name + " after"); }

  // A reference, so the recorder must outlive this object.
  EventRecorder& rec;
  const std::string name;
};

// The broker's own events in the same form, labelled "broker".
inline void RecordBrokerEvents(TqzvWSProtocol_Broker_Client& b, EventRecorder& rec) {
  // Each handler captures rec by reference, so the recorder must outlive the broker's callbacks.
  b.OnConnect = [&rec](TqzvWSConnection*) { rec.Add("broker connect"); };
  b.OnDisconnect = [&rec](TqzvWSConnection*, int32_t) { rec.Add("broker disconnect"); };
  b.OnMessage = [&rec](TqzvWSConnection*, const std::string& t) { rec.Add("broker text " + t); };
  b.OnBinary = [&rec](TqzvWSConnection*, const std::string& d) { rec.Add("broker binary " + d); };
  // Unlike the object's fragment lines, these drop the more/last flag.
  b.OnFragmented = [&rec](TqzvWSConnection*, const std::string& d, TOpcode, bool) {
    rec.Add("broker fragment " + d);
  };
  b.OnError = [&rec](TqzvWSConnection*, const std::string& e) { rec.Add("broker error " + e); };
}

}  // namespace qzv::test
