#pragma once
#include <stdexcept>
#include <string>

#include "web/WebHost.h"
#include "web/WebRequest.h"

// A request the service refuses for what the client sent or asked for: answered with
// `status` (400 unless given) and the message as plain text.
class WebClientError : public std::runtime_error {
 public:
  explicit WebClientError(const std::string &message, int _status = 400);
  int status;
};

// The web service: the GET paths under /ws/ and the command of POST /execute. Reads the
// slots through the host afresh for every request and changes none of them.
class WebService {
 public:
  explicit WebService(WebHost &_host) : host(_host) {}

  // Answers a GET document (the routing table in its order; others: not found). Throws on
  // error (the handler turns it into the error reply).
  void Get(const WebRequest &request, WebResponse &response);
  // POST /execute: posts WM_SLOT_START / WM_SLOT_STOP for "SLOT n START" / "SLOT n STOP" in the
  // parameter "command"; anything else does nothing. Throws when n does not fit 32 bits.
  void Execute(const WebParams &request_params);

 private:
  // The slot of a path's number, or -1 (and not found) when there is no such slot.
  int SlotIndex(const std::string &number);
  void Slots(WebResponse &response);
  void Status(WebResponse &response);
  // GET /metrics: the Prometheus text format.
  void Metrics(WebResponse &response);
  void WeekCalendarEvents(int slot, const WebRequest &request, WebResponse &response);
  void DayList(int slot, int year, int month, int day, WebResponse &response);
  void GetFile(int slot, int id, const std::string &range, WebResponse &response);
  // The clip of the range in the query (from, to) as a file made while it is sent, or its
  // cue sheet. Throws WebClientError for what the client must change.
  void Clip(int slot, bool cue, const WebRequest &request, WebResponse &response);

  WebHost &host;
};
