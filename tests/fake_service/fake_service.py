#!/usr/bin/env python3
"""A stand-in for the management web service, for tests (Python 3 standard library only).

It listens for HTTPS on one loopback port, accepts SOAP 1.1 POSTs to /Halvern.asmx, checks
every request against the table of request elements below, records it, and answers from a
per-test script.

Command line:
  fake_service.py --cert FILE --key FILE --script FILE --record FILE
                  [--listen 127.0.0.1] [--port 0] [--untrusted-cert FILE --untrusted-key FILE]
                  [--namespace URI] [--lifetime SECONDS] [--verbose]

  Once listening it prints one line "listening <address> <port>" to standard output and
  nothing more there; with --verbose it logs requests and connections to standard error.
  It exits by itself after --lifetime seconds (default 300), on SIGTERM, or when its parent
  dies (the test helper arranges that). --listen takes loopback addresses only.

The script (JSON object; read again whenever the file changes, which also restarts the
reply sequences and refills the command queue):
  "connections": ["trusted"|"untrusted"|"close"|"stall", ...]
        what each accepted TCP connection gets, in order, the last one repeating
        (default "trusted"): the right certificate, the untrusted one, an immediate close,
        or nothing for "stall_seconds".
  "stall_seconds": N                         how long "stall" and {"stall": true} hold (10)
  "keep_alive": N                            keep a connection open after each answer (HTTP/1.1
                                             keep-alive) until it has been idle N seconds; without
                                             it (or 0) every answer says "Connection: close" and
                                             ends its connection
  "commands": [{"Command": "...", "Arguments": "...", ...}, ...]
        queued commands, handed out with the next RegisterOnline or RegisterLinuxComputer
  "intervals": {"min": 5, "max": 15}         ServerInfo refresh intervals
  "features": "00000001"                     GetServerSupportedFeatures text (null: none)
  "server_info_features": "00001000"         ServerInfo Features (default: "features")
  "custom_endpoint": {"Url": .., "Jwt": .., "Ttl": ..}   GetAgentCommunicationData result
  "update": {...}                            CheckForUpdate result
  "notifications": [{...}, ...]              GetCurrentNotificationsForComputer list
  "files": {"/path": "FILE", ...}           what a GET of the path serves (the file's bytes, with
                                             Content-Length); any other GET gets 404. Each GET is
                                             recorded with the operation "GET". In place of FILE,
                                             {"file": FILE, "gate": GATE} sends the first half of
                                             the bytes at once and the rest once the file GATE
                                             exists (a download held half-way; the answer ends
                                             when the client goes away meanwhile).
  "replies": {"<Operation>": [REPLY, ...]}   per operation, in order, the last repeating

  REPLY is an object with at most one of:
    "result": VALUE        the Result element, built from JSON (see below)
    "no_result": true      a response element without its Result
    "fault": {"code": "Server", "string": "..", "detail": ".."}   SOAP 1.1 Fault, HTTP 500
    "http": 403            that HTTP status without a SOAP body
    "close": true          close the connection without an answer (once the request was read)
    "stall": true          hold the connection for "stall_seconds", then close it
    "trickle": N           send the status line and headers of a long reply, then one byte
                           of it every N seconds until the client goes away
    "raw_body": "<xml/>"   this text as the content of the SOAP Body, unchecked
  and optionally "drip": N: send the answer the rest gives a few bytes at a time, the last of
  them N seconds after the first and never more than 5 seconds apart (a busy service);
  "extra": {NAME: VALUE}: further elements in the response element, each
  marked mustUnderstand, and "close_after": true: with "keep_alive", answer as if the
  connection stayed open, then close it (a service dropping an idle connection), or
  "unasked_copy": true: answer, then send the same answer once more, unasked, on the
  connection left open (both leave in one TCP write, so the copy is there as soon as the
  answer is).

  JSON to XML: an object gives one child element per key in order, a list under a key gives
  one element per entry, true/false give "true"/"false", null gives an element marked nil.
  Every element is qualified in the service namespace.

Connections are served side by side, and each request's body is read whole before it is looked
at: a body that ends early (the client gave up) is refused as such. A body past RECORDED_BODY_MAX
(an answer of a big listing) is answered as soon as it is read, and checked and recorded after,
in a process of its own (the program run with --check-request), so that parsing it holds up
nothing else this service reads or answers.

The record (JSON lines, one per request, written before the reply is sent; a big body's after,
numbered when it was read, and counted meanwhile in the file "requests.jsonl.unrecorded" beside it,
which the readers wait to hold 0 before they read the record and put it in order):
  {"seq", "at" (seconds on the monotonic clock, when it was recorded; a big body: when it was read), "connection", "operation", "action", "path", "target" (as in the request line),
   "headers" (lower-case names),
   "fields": [[path, text or null for nil], ...] under the operation element,
   "body" (empty past RECORDED_BODY_MAX bytes: the fields hold what it said), "error" (null, or why the request was refused)}
"""

import argparse
import io
import json
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, HTTPServer
from socketserver import ThreadingMixIn
from xml.sax.saxutils import escape

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
SERVICE_PATH = "/Halvern.asmx"
MAX_BODY = 64 * 1024 * 1024
# The longest body the record keeps: the answers of big listings run to tens of megabytes.
RECORDED_BODY_MAX = 1024 * 1024

# The request element of every operation that the agent calls, child by child in wire order:
# NAME, NAME? (optional), NAME* (repeated), NAME(...) (its children checked in turn); a name
# without parentheses is checked for its own name only.
CREDENTIALS = "username password"
REQUESTS = {
    # Custom endpoint discovery
    "GetAgentCommunicationData": CREDENTIALS + " computerIdentifier",
    # Registration, server and update calls
    "RegisterLinuxComputer": CREDENTIALS + " computer",
    "RegisterOnline": CREDENTIALS + " computerIdentifier",
    "GetServerInfoForAccount": CREDENTIALS,
    "AcknowledgeCommandRequest": CREDENTIALS + " computerIdentifier requestId",
    "CheckForUpdate": "info(ComputerType CurrentVersion AgentArchitecture AgentOS OSVersion?)",
    "GetServerSupportedFeatures": CREDENTIALS + " systemIdentifier",
    "SetComputerReportStatistics": CREDENTIALS + " computerIdentifier statistics(Retry RetryAfter Items(ReportStatistic*))",
    # Policy and notification calls
    "GetGroupPolicyBytesByIdentifier": CREDENTIALS + " computerIdentifier serialNumber",
    "GetGroupPolicyBytesByGroupName": CREDENTIALS + " groupName serialNumber",
    "GetGroupPolicyProfilesAdaptedForComputer": CREDENTIALS + " computerIdentifier serialNumber",
    "GetCurrentNotificationsForComputer": CREDENTIALS + " computerIdentifier",
    "SendNotification": CREDENTIALS + " notification",
    # Inventory uploads
    "SetComputerDetails": CREDENTIALS + " computerIdentifier details",
    "SetProcesses": CREDENTIALS + " computerIdentifier processes(Processes(RunningProcess*))",
    "SetLoggedInUsers": CREDENTIALS + " computerIdentifier users(Users(LoggedInUser*))",
    "SetHardDrives": CREDENTIALS + " computerIdentifier hardDrives(FileBrowsingEnabled EmailEnabled Drives(HardDrive*))",
    "RegisterNetworkInterfacesV2": CREDENTIALS + " computerIdentifier interfaceAddresses(NetworkInterfaces("
    "NetworkInterfaceAddress*(MacAddress IpV4Addresses(string*) IpV6Addresses?(string*))))",
    "SetServices": CREDENTIALS + " computerIdentifier services(Services(InstalledService*))",
    "SetAllServices": CREDENTIALS + " computerIdentifier services(Services(InstalledService*))",
    "SetAssets": CREDENTIALS + " computerIdentifier assets(Items(AssetItem*))",
    "SetAdaptedSystemFields": CREDENTIALS + " systemIdentifier fields(SystemFields(SystemFieldData*))",
    "SetInstalledApplications": CREDENTIALS + " computerIdentifier installedApplications(Applications(InstalledApplication*))",
    # Monitoring uploads
    "SetCPUHistory": CREDENTIALS + " computerIdentifier cpuHistory(CPUPercentage(int*))",
    "SetMemoryHistory": CREDENTIALS + " computerIdentifier memoryHistory(UsedMemoryPercentage(int*))",
    "SetPingHistory": CREDENTIALS + " computerIdentifier pingHistory(Address LastPingRoundtripTime(long*))",
    "SetPingHistories": CREDENTIALS + " computerIdentifier pingHistories(PingHistory*(Address LastPingRoundtripTime(long*)))",
    "SetComputerStatistics": CREDENTIALS + " computerIdentifier statistics(AdHoc AdHocReportType Details(ComputerStatisticsDetails*))",
    "SetPortStatuses": CREDENTIALS + " computerIdentifier portStatues(Ports(PortStatus*))",
    "SetNetworkStatuses": CREDENTIALS + " computerIdentifier statuses(Interfaces(NetworkStatus*))",
    "SetNetworkHistory": CREDENTIALS + " computerIdentifier networkHistory(NetworkInterfaceId Download(decimal*) Upload(decimal*) UnitOfMeasure?)",
    "SetUrls": CREDENTIALS + " computerIdentifier urls(Urls(WebUrl*))",
    "SetSSLCertificates": CREDENTIALS + " computerIdentifier certificates(Certificates(SSLCertificate*))",
    "SetPingResponses": CREDENTIALS + " computerIdentifier responses(Items(PingResponseResult*))",
    "SetUrlResponseHistory": CREDENTIALS + " computerIdentifier urlResponseHistory(Key LastResponseTime(long*))",
    "SetPingResponseHistory": CREDENTIALS + " computerIdentifier history(Identifier ResponseTime(long*))",
    # Remote-action calls
    "GetAutomationTaskData": CREDENTIALS + " systemIdentifier taskSerial(TaskId TaskExecutionId)",
    "SetAutomationTaskProgress": CREDENTIALS + " systemIdentifier progress",
    "SetAutomationRunningTasks": CREDENTIALS + " systemIdentifier runningTasks",
    "SetAutomationAdHocExecutions": CREDENTIALS + " systemIdentifier value",
    "GetAutomationAdHocScriptData": CREDENTIALS + " systemIdentifier scriptUUID accountId executionId",
    "SetAutomationAdHocExecutionResult": CREDENTIALS + " systemIdentifier value accountId",
    "SetFileContent": CREDENTIALS + " computerIdentifier fileContent(FileItem? Content?)",
    "SetFileTail": CREDENTIALS + " computerIdentifier fileTail(FileItem? Tail?)",
    "SetFolderContent": CREDENTIALS + " computerIdentifier folderContents(Current? Items(FolderItem*))",
    "SetTerminalState": CREDENTIALS + " computerIdentifier state",
    "SetInstallMerrowBackupAgentTaskStatus": CREDENTIALS + " computerIdentifier status",
}


class Child:
    def __init__(self, name, children, repeated, optional):
        self.name = name
        self.children = children
        self.repeated = repeated
        self.optional = optional


def parse_table(text):
    tokens = re.findall(r"[A-Za-z_][A-Za-z0-9_]*|[()*?]", text)

    def parse_list(i):
        items = []
        while i < len(tokens) and tokens[i] != ")":
            name = tokens[i]
            i += 1
            children, repeated, optional = None, False, False
            while i < len(tokens) and tokens[i] in ("*", "?", "("):
                if tokens[i] == "*":
                    repeated = True
                    i += 1
                elif tokens[i] == "?":
                    optional = True
                    i += 1
                else:
                    children, i = parse_list(i + 1)
                    i += 1  # ")"
            items.append(Child(name, children, repeated, optional))
        return items, i

    return parse_list(0)[0]


TABLE = {operation: parse_table(text) for operation, text in REQUESTS.items()}


class CheckError(Exception):
    pass


def local_name(tag):
    return tag.split("}", 1)[1] if tag.startswith("{") else tag


def check_children(element, items, path, namespace):
    children = list(element)
    k = 0
    for item in items:
        count = 0
        while k < len(children) and children[k].tag == "{%s}%s" % (namespace, item.name):
            if item.children is not None:
                check_children(children[k], item.children, path + "/" + item.name, namespace)
            count += 1
            k += 1
            if not item.repeated:
                break
        if count == 0 and not (item.optional or item.repeated):
            raise CheckError("%s: missing %s" % (path, item.name))
    if k < len(children):
        raise CheckError("%s: unexpected element %s" % (path, children[k].tag))


def flatten(element, prefix, out):
    """Appends [path, text] for every element below, in document order (the local names of a
    tag worked out once: an answer may hold hundreds of thousands of elements)."""
    names = {}
    nil = "{%s}nil" % XSI

    def walk(element, prefix):
        for child in element:
            tag = child.tag
            name = names.get(tag)
            if name is None:
                name = names[tag] = local_name(tag)
            path = prefix + name
            if child.attrib and child.get(nil) in ("true", "1"):
                out.append([path, None])
            elif len(child):
                out.append([path, ""])
            else:
                out.append([path, child.text or ""])
            walk(child, path + "/")

    walk(element, prefix)


def check_request(target_path, content_type, action, body, namespace):
    """The operation of a request and its fields; CheckError (or ET.ParseError) when it is not one
    the agent may send."""
    if target_path != SERVICE_PATH:
        raise CheckError("path %s is not %s" % (target_path, SERVICE_PATH))
    if not content_type.startswith("text/xml"):
        raise CheckError("content type %s" % content_type)
    root = ET.fromstring(body)
    if root.tag != "{%s}Envelope" % SOAP_ENV:
        raise CheckError("root element %s is no SOAP 1.1 envelope" % root.tag)
    bodies = [child for child in root if child.tag == "{%s}Body" % SOAP_ENV]
    if len(bodies) != 1 or len(bodies[0]) != 1:
        raise CheckError("the envelope needs one Body with one element")
    element = bodies[0][0]
    if not element.tag.startswith("{%s}" % namespace):
        raise CheckError("element %s is not in the service namespace" % element.tag)
    operation = local_name(element.tag)
    if operation not in TABLE:
        raise CheckError("operation %s is not one the agent calls" % operation)
    if action != '"%s/%s"' % (namespace, operation):
        raise CheckError("SOAPAction %s does not name %s" % (action, operation))
    check_children(element, TABLE[operation], operation, namespace)
    fields = []
    flatten(element, "", fields)
    return operation, fields


def operation_of_action(action, namespace):
    """The operation that a SOAPAction header names, when it is one of the table's."""
    prefix = '"%s/' % namespace
    if action and action.startswith(prefix) and action.endswith('"'):
        operation = action[len(prefix):-1]
        if operation in TABLE:
            return operation
    return None


def check_request_main():
    """--check-request: checks one request in a process of its own. Reads a line of JSON (the
    target path, content type, SOAPAction and namespace) and then the body from standard input;
    writes a line of JSON, {"operation": .., "error": ..}, and, when the request passed, a second
    line: its fields as JSON."""
    stream = sys.stdin.buffer
    about = json.loads(stream.readline())
    data = stream.read()
    out = sys.stdout
    try:
        operation, fields = check_request(about["path"], about["content_type"], about["action"],
                                          data.decode("utf-8"), about["namespace"])
    except (CheckError, ET.ParseError, UnicodeDecodeError, ValueError) as error:
        out.write(json.dumps({"operation": None, "error": str(error)}) + "\n")
        return
    out.write(json.dumps({"operation": operation, "error": None}) + "\n")
    out.write(json.dumps(fields) + "\n")


def to_xml(name, value):
    tag = "ns1:" + name
    if isinstance(value, list):
        return "".join(to_xml(name, entry) for entry in value)
    if value is None:
        return '<%s xsi:nil="true"/>' % tag
    if isinstance(value, dict):
        return "<%s>%s</%s>" % (tag, "".join(to_xml(k, v) for k, v in value.items()), tag)
    if isinstance(value, bool):
        text = "true" if value else "false"
    else:
        text = str(value)
    return "<%s>%s</%s>" % (tag, escape(text), tag)


def envelope(namespace, body):
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<soap:Envelope xmlns:soap="%s" xmlns:xsi="%s" xmlns:ns1="%s"><soap:Body>%s</soap:Body></soap:Envelope>'
            % (SOAP_ENV, XSI, namespace, body))


class State:
    """The script, the reply sequences and the command queue, shared by the handler threads."""

    def __init__(self, script_path, record_path):
        self.lock = threading.Lock()
        self.script_path = script_path
        self.record_path = record_path
        self.script_text = None
        self.script = {}
        self.reply_counts = {}
        self.connection_count = 0
        self.pending_commands = []
        self.sequence = 0
        # Requests numbered but not recorded yet (big ones being checked), shown to the readers of
        # the record in the file next to it, so that they wait for them and read the record in order.
        self.unrecorded = 0
        self.unrecorded_path = record_path + ".unrecorded"

    def refresh(self):
        """Reads the script again when it changed. Call with the lock held."""
        try:
            with open(self.script_path, encoding="utf-8") as stream:
                text = stream.read()
        except OSError:
            text = "{}"
        if text != self.script_text:
            self.script_text = text
            self.script = json.loads(text or "{}")
            self.reply_counts = {}
            self.connection_count = 0
            self.pending_commands = list(self.script.get("commands", []))

    def next_connection(self):
        with self.lock:
            self.refresh()
            plan = self.script.get("connections") or ["trusted"]
            index = min(self.connection_count, len(plan) - 1)
            self.connection_count += 1
            return self.connection_count, plan[index], self.script.get("stall_seconds", 10)

    def next_reply(self, operation):
        with self.lock:
            self.refresh()
            sequence = self.script.get("replies", {}).get(operation)
            if not sequence:
                return {}, dict(self.script)
            count = self.reply_counts.get(operation, 0)
            self.reply_counts[operation] = count + 1
            return sequence[min(count, len(sequence) - 1)], dict(self.script)

    def current_script(self):
        with self.lock:
            self.refresh()
            return dict(self.script)

    def drain_commands(self):
        with self.lock:
            commands, self.pending_commands = self.pending_commands, []
            return commands

    def show_unrecorded(self):
        """Call with the lock held."""
        temporary = self.unrecorded_path + ".new"
        with open(temporary, "w", encoding="utf-8") as stream:
            stream.write("%d\n" % self.unrecorded)
        os.replace(temporary, self.unrecorded_path)

    def number(self):
        """A number for a request recorded later (record with it)."""
        with self.lock:
            self.sequence += 1
            self.unrecorded += 1
            self.show_unrecorded()
            return self.sequence

    def record(self, entry, at=None, fields_json=None, sequence=None):
        """Appends the entry, recorded `at` (now when none) with the number given (the next when
        none); `fields_json`, when given, is the entry's fields as JSON text already."""
        line = json.dumps(entry)
        if fields_json is not None:
            line = line[:-1] + ', "fields": ' + fields_json + "}"
        with self.lock:
            numbered_before = sequence is not None
            if not numbered_before:
                self.sequence += 1
                sequence = self.sequence
            numbered = '{"seq": %d, "at": %s, ' % (sequence, json.dumps(time.monotonic() if at is None else at))
            with open(self.record_path, "a", encoding="utf-8") as stream:
                stream.write(numbered + line[1:] + "\n")
                stream.flush()
            if numbered_before:
                self.unrecorded -= 1
                self.show_unrecorded()


def default_result(operation, script, state, fields):
    """The Result of an operation that the script gives no reply for; None: no Result."""
    if operation in ("RegisterOnline", "RegisterLinuxComputer"):
        requests = []
        identifier = next((text for path, text in fields if path == "computerIdentifier"), None)
        for command in state.drain_commands():
            entry = {}
            if identifier is not None:
                entry["ComputerIdentifier"] = identifier
            entry.update(command)
            requests.append(entry)
        return {"Request": requests}
    if operation == "GetServerInfoForAccount":
        intervals = script.get("intervals", {})
        features = script.get("server_info_features", script.get("features", "00000000"))
        info = {"BuildNumber": 1, "Title": "Fake management service", "WebSite": "https://service.invalid",
                "SupportEmail": "support@service.invalid", "IsCustomServer": False,
                "MinRefreshInterval": intervals.get("min", 5), "MaxRefreshInterval": intervals.get("max", 15),
                "MaxStepBackInterval": 0}
        if features is not None:
            info["Features"] = features
        return info
    if operation == "GetServerSupportedFeatures":
        return script.get("features", "00000000")
    if operation == "GetAgentCommunicationData":
        return script.get("custom_endpoint")
    if operation == "CheckForUpdate":
        return script.get("update")
    if operation == "GetCurrentNotificationsForComputer":
        return {"Notification": script.get("notifications", [])}
    if operation in ("SendNotification", "AcknowledgeCommandRequest"):
        return True
    if operation == "SetAutomationTaskProgress":
        return {"IsError": False, "RetryAfter": 0}
    return None


HAS_RESULT = {"RegisterOnline", "RegisterLinuxComputer", "GetServerInfoForAccount", "GetServerSupportedFeatures",
              "GetAgentCommunicationData", "CheckForUpdate", "GetCurrentNotificationsForComputer",
              "SendNotification", "AcknowledgeCommandRequest", "SetAutomationTaskProgress",
              "GetAutomationTaskData", "GetAutomationAdHocScriptData", "GetGroupPolicyBytesByIdentifier",
              "GetGroupPolicyBytesByGroupName", "GetGroupPolicyProfilesAdaptedForComputer"}


# The operations whose answer is made from what the request said.
NEEDS_FIELDS = {"RegisterOnline", "RegisterLinuxComputer"}
# Big requests checked aside at once, each in a process of its own.
CHECKS_ASIDE = threading.BoundedSemaphore(max(2, min(4, os.cpu_count() or 2)))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeHalvern/1.0"

    def log_message(self, format, *args):
        if self.server.verbose:
            sys.stderr.write("fake_service: " + (format % args) + "\n")

    # Seconds the connection waits for its next request; None: it closes after the answer.
    idle_seconds = None

    def handle(self):
        self.close_connection = True
        self.handle_one_request()
        while not self.close_connection:
            # A time-out while waiting for the next request line ends the connection.
            self.connection.settimeout(self.idle_seconds)
            self.handle_one_request()

    def send_text(self, status, content_type, text, keep_open=False):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if not keep_open:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = not keep_open

    def read_body(self):
        """The whole body; CheckError when it is too large or ends early (the client gave up)."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            pieces, size_so_far = [], 0
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return b"".join(pieces)
                if size_so_far + size > MAX_BODY:
                    raise CheckError("request too large")
                piece = self.rfile.read(size)
                if len(piece) < size:
                    raise CheckError("the body ended after %d bytes, within a chunk" % (size_so_far + len(piece)))
                pieces.append(piece)
                size_so_far += size
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        if length > MAX_BODY:
            raise CheckError("request too large")
        data = self.rfile.read(length)
        if len(data) < length:
            raise CheckError("the body ended after %d of its %d bytes" % (len(data), length))
        return data

    def do_GET(self):
        self.connection.settimeout(None)
        state = self.server.state
        path = self.target_path()
        state.record({"connection": self.server.connection_of(self.request), "operation": "GET", "action": None,
                      "path": path, "target": self.path,
                      "headers": {name.lower(): value for name, value in self.headers.items()},
                      "fields": [], "body": "", "error": None})
        source = state.current_script().get("files", {}).get(path)
        gate = None
        if isinstance(source, dict):
            source, gate = source.get("file"), source.get("gate")
        if source is None:
            self.send_text(404, "text/plain", "not found\n")
            return
        self.close_connection = True
        try:
            with open(source, "rb") as stream:
                stream.seek(0, os.SEEK_END)
                size = stream.tell()
                stream.seek(0)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.send_header("Connection", "close")
                self.end_headers()
                if gate is not None:
                    self.wfile.write(stream.read(size // 2))
                    self.wfile.flush()
                    if not self.wait_for_gate(gate):
                        return
                while True:
                    chunk = stream.read(65536)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                self.wfile.flush()
        except (OSError, ssl.SSLError):
            # The client may stop reading (a size bound): that ends this answer.
            pass

    def wait_for_gate(self, gate):
        """True once the gate file exists; False when the client went away first (the
        connection turns readable: it sends nothing more)."""
        while not os.path.exists(gate):
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable:
                return False
        return True

    def do_POST(self):
        self.connection.settimeout(None)
        state = self.server.state
        namespace = self.server.namespace
        entry = {"connection": self.server.connection_of(self.request), "operation": None,
                 "action": self.headers.get("SOAPAction"), "path": self.target_path(), "target": self.path,
                 "headers": {name.lower(): value for name, value in self.headers.items()},
                 "fields": [], "body": "", "error": None}
        try:
            data = self.read_body()
            operation = operation_of_action(entry["action"], namespace)
            if len(data) > RECORDED_BODY_MAX and operation is not None and operation not in NEEDS_FIELDS:
                # A big answer: taken whole, answered, and checked aside, so that this process goes
                # on reading what else comes while it is parsed.
                received = time.monotonic()
                reply, script = state.next_reply(operation)
                self.server.check_aside(entry, data, self.content_type(), received)
                self.answer(operation, [], reply, script, namespace)
                return
            body = data.decode("utf-8")
            entry["body"] = body if len(body) <= RECORDED_BODY_MAX else ""
            operation, fields = check_request(self.target_path(), self.content_type(), entry["action"], body,
                                              namespace)
            entry["operation"] = operation
            entry["fields"] = fields
        except (CheckError, ET.ParseError, UnicodeDecodeError, ValueError) as error:
            entry["error"] = str(error)
            state.record(entry)
            fault = ("<soap:Fault><faultcode>soap:Client</faultcode><faultstring>%s</faultstring></soap:Fault>"
                     % escape("Request check failed: " + str(error)))
            self.send_text(500, "text/xml; charset=utf-8", envelope(namespace, fault))
            return
        state.record(entry)
        reply, script = state.next_reply(operation)
        self.answer(operation, fields, reply, script, namespace)

    def target_path(self):
        # Through a proxy the request line carries the absolute URL.
        match = re.match(r"^https?://[^/]*(/.*)?$", self.path)
        return (match.group(1) or "/") if match else self.path

    def content_type(self):
        return self.headers.get("Content-Type", "")

    def trickle(self, seconds):
        self.close_connection = True
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/xml; charset=utf-8")
            self.send_header("Content-Length", str(1024 * 1024))
            self.end_headers()
            self.wfile.flush()
            while True:
                time.sleep(seconds)
                self.wfile.write(b" ")
                self.wfile.flush()
        except OSError:
            pass

    def answer(self, operation, fields, reply, script, namespace):
        keep_alive = float(script.get("keep_alive") or 0)
        keep_open = keep_alive > 0
        if keep_open:
            self.idle_seconds = keep_alive
        if reply.get("close_after"):
            self.send_answer(operation, fields, reply, script, namespace, True)
            self.close_connection = True
            self.server.abort(self.request)
            return
        if reply.get("unasked_copy"):
            self.send_twice(operation, fields, reply, script, namespace, keep_open)
            return
        if reply.get("drip"):
            self.drip(float(reply["drip"]), operation, fields, reply, script, namespace, keep_open)
            return
        self.send_answer(operation, fields, reply, script, namespace, keep_open)

    def drip(self, seconds, operation, fields, reply, script, namespace, keep_open):
        """Sends the answer in pieces, the last `seconds` after the first, at most 5 s apart."""
        stream = self.wfile
        try:
            self.wfile = io.BytesIO()
            self.send_answer(operation, fields, reply, script, namespace, keep_open)
            written = self.wfile.getvalue()
        finally:
            self.wfile = stream
        gaps = max(1, int(seconds // 5) + 1)
        size = -(-len(written) // (gaps + 1))
        for piece in range(gaps + 1):
            if piece:
                time.sleep(seconds / gaps)
            self.wfile.write(written[piece * size:(piece + 1) * size])
            self.wfile.flush()

    def send_twice(self, operation, fields, reply, script, namespace, keep_open):
        """Sends the answer and a copy of its bytes in one write: the copy is there as soon as
        the answer is, however long this process is kept from running in between."""
        stream = self.wfile
        try:
            self.wfile = io.BytesIO()
            self.send_answer(operation, fields, reply, script, namespace, keep_open)
            written = self.wfile.getvalue()
        finally:
            self.wfile = stream
        self.wfile.write(written * 2)
        self.wfile.flush()

    def send_answer(self, operation, fields, reply, script, namespace, keep_open):
        if reply.get("close"):
            self.close_connection = True
            self.server.abort(self.request)
            return
        if reply.get("stall"):
            time.sleep(script.get("stall_seconds", 10))
            self.close_connection = True
            self.server.abort(self.request)
            return
        if "trickle" in reply:
            self.trickle(float(reply["trickle"]))
            return
        if "http" in reply:
            self.send_text(int(reply["http"]), "text/html", "<html><body>refused</body></html>\n", keep_open)
            return
        if "fault" in reply:
            fault = reply["fault"]
            detail = "<detail>%s</detail>" % escape(fault["detail"]) if "detail" in fault else ""
            text = ("<soap:Fault><faultcode>soap:%s</faultcode><faultstring>%s</faultstring>%s</soap:Fault>"
                    % (escape(fault.get("code", "Server")), escape(fault.get("string", "")), detail))
            self.send_text(500, "text/xml; charset=utf-8", envelope(namespace, text), keep_open)
            return
        if "raw_body" in reply:
            self.send_text(200, "text/xml; charset=utf-8", envelope(namespace, reply["raw_body"]), keep_open)
            return
        inner = ""
        if not reply.get("no_result"):
            result = reply["result"] if "result" in reply else default_result(operation, script, self.server.state,
                                                                             fields)
            if result is not None and operation in HAS_RESULT:
                inner = to_xml(operation + "Result", result)
        for name, value in reply.get("extra", {}).items():
            element = to_xml(name, value)
            inner += element.replace("<ns1:%s" % name, '<ns1:%s soap:mustUnderstand="1"' % name, 1)
        response = "<ns1:{0}Response>{1}</ns1:{0}Response>".format(operation, inner)
        self.send_text(200, "text/xml; charset=utf-8", envelope(namespace, response), keep_open)


class Server(ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A burst of answers connects at once.
    request_queue_size = 128

    def __init__(self, address, state, namespace, trusted, untrusted, verbose):
        super().__init__(address, Handler)
        self.verbose = verbose
        self.state = state
        self.namespace = namespace
        self.trusted = trusted
        self.untrusted = untrusted
        self.connections = {}
        self.connections_lock = threading.Lock()

    def connection_of(self, sock):
        with self.connections_lock:
            return self.connections.get(id(sock), 0)

    def check_aside(self, entry, data, content_type, received):
        """Checks a big request in a process of its own and records it, as received at `received`,
        once that is done; returns at once."""
        about = json.dumps({"path": entry["path"], "content_type": content_type, "action": entry["action"],
                            "namespace": self.namespace})

        sequence = self.state.number()

        def check():
            with CHECKS_ASIDE:
                result = subprocess.run([sys.executable, os.path.abspath(__file__), "--check-request"],
                                        input=about.encode("utf-8") + b"\n" + data, stdout=subprocess.PIPE,
                                        check=False)
            lines = result.stdout.decode("utf-8").split("\n", 1)
            try:
                outcome = json.loads(lines[0])
            except ValueError:
                outcome = {"operation": None, "error": "the check ended with status %d" % result.returncode}
            entry["operation"] = outcome["operation"]
            entry["error"] = outcome["error"]
            if outcome["error"] is None and len(lines) == 2:
                del entry["fields"]
                self.state.record(entry, received, lines[1].rstrip("\n"), sequence)
            else:
                self.state.record(entry, received, sequence=sequence)

        threading.Thread(target=check, daemon=True).start()

    def abort(self, sock):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def finish_request(self, request, client_address):
        number, plan, stall_seconds = self.state.next_connection()
        if plan == "close":
            request.close()
            return
        if plan == "stall":
            time.sleep(stall_seconds)
            request.close()
            return
        context = self.untrusted if plan == "untrusted" else self.trusted
        # An answer's header and body go out at once, also on a connection kept open.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if context is None:
            sys.stderr.write("fake_service: no untrusted certificate given\n")
            request.close()
            return
        try:
            tls = context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            if self.verbose:
                sys.stderr.write("fake_service: connection %d: TLS failed: %s\n" % (number, error))
            request.close()
            return
        with self.connections_lock:
            self.connections[id(tls)] = number
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError) as error:
            if self.verbose:
                sys.stderr.write("fake_service: connection %d: %s\n" % (number, error))
        finally:
            with self.connections_lock:
                self.connections.pop(id(tls), None)
            try:
                tls.close()
            except OSError:
                pass

    def shutdown_request(self, request):
        try:
            request.close()
        except OSError:
            pass


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def main():
    if sys.argv[1:] == ["--check-request"]:
        check_request_main()
        return
    parser = argparse.ArgumentParser(description="Fake management service for tests")
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--untrusted-cert")
    parser.add_argument("--untrusted-key")
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--namespace", default="http://halvern.example.net/halvern")
    parser.add_argument("--lifetime", type=float, default=300)
    parser.add_argument("--verbose", action="store_true", help="log every request and connection to stderr")
    args = parser.parse_args()

    if not args.listen.startswith("127.") and args.listen != "::1":
        parser.error("--listen must be a loopback address")

    signal.signal(signal.SIGTERM, lambda *unused: os._exit(0))
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    state = State(args.script, args.record)
    untrusted = None
    if args.untrusted_cert:
        untrusted = tls_context(args.untrusted_cert, args.untrusted_key or args.untrusted_cert)
    server = Server((args.listen, args.port), state, args.namespace, tls_context(args.cert, args.key), untrusted,
                    args.verbose)
    sys.stdout.write("listening %s %d\n" % (args.listen, server.server_address[1]))
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
