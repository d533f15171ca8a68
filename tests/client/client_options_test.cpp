// Defaults of the client's option groups and what copying them carries over.
#include <gtest/gtest.h>

#include "qzvWebSocket_Classes.h"
#include "qzvWebSocket_Client_Options.h"
#include "qzvWebSocket_Client_URL.h"

namespace qzv {
namespace {

// Parameters reads "/" while unset. SetParameters adds a leading slash to a value that lacks one,
// so "chat" reads back as "/chat". A value that already starts with "/" is kept as given, query
// and all.
TEST(OptionsClient, DefaultsAndParametersReadRule) {
  TqzvWSOptionsClient o;
  EXPECT_EQ(o.Parameters(), "/");
  EXPECT_EQ(o.Origin(), "");
  EXPECT_FALSE(o.CleanDisconnect());
  EXPECT_TRUE(o.RaiseDisconnectExceptions());
  EXPECT_FALSE(o.ValidateUTF8());
  EXPECT_EQ(o.FragmentedMessages(), TwsFragmentedMessages::frgOnlyBuffer);
  o.SetParameters("chat");
  EXPECT_EQ(o.Parameters(), "/chat");
  o.SetParameters("/a?b=1");
  EXPECT_EQ(o.Parameters(), "/a?b=1");
  // A copy is independent of its source.
  TqzvWSOptionsClient copy = o;
  // The source is changed after the copy was made; the copy must still hold the value it had at
  // that moment.
  o.SetParameters("/other");
  EXPECT_EQ(copy.Parameters(), "/a?b=1");
}

// Start and Stop do nothing. The tests only compare pointers to these objects, to see which token
// sources a copy or an assignment keeps.
struct FakeTokenSource : TqzvWSAuthTokenSource {
  void Start() override {}
  void Stop() override {}
};

TEST(Authentication, Defaults) {
  TqzvWSAuthenticationClient_Options a;
  EXPECT_FALSE(a.Enabled());
  EXPECT_EQ(a.User(), "");
  EXPECT_EQ(a.Password(), "");
  EXPECT_TRUE(a.URL().Enabled());  // enabling Authentication alone selects the URL method
  EXPECT_FALSE(a.Session().Enabled());
  EXPECT_FALSE(a.Basic().Enabled());
  EXPECT_FALSE(a.Token().Enabled());
  // The token method's scheme name defaults to "Bearer", and its token string starts empty.
  EXPECT_EQ(a.Token().AuthName(), "Bearer");
  EXPECT_EQ(a.Token().AuthToken(), "");
  // Neither token source is set by default: both pointers start null.
  EXPECT_EQ(a.Token().JWT(), nullptr);
  EXPECT_EQ(a.Token().OAuth(), nullptr);
}

// Copy construction carries every flag and string, but the copy starts without the session ID and
// without the JWT and OAuth pointers. Assign also copies the settings, but it leaves the target's
// own token sources in place.
TEST(Authentication, CopyCarriesSettingsButNotComponentsOrSessionAnswer) {
  FakeTokenSource jwt, oauth, own;
  TqzvWSAuthenticationClient_Options a;
  a.SetEnabled(true);
  a.SetUser("u");
  a.SetPassword("p");
  a.URL().SetEnabled(false);
  a.Session().SetEnabled(true);
  // The session ID is not carried by the copy: it reads back empty on the new object.
  a.Session().SetID("ticket");
  a.Basic().SetEnabled(true);
  a.Token().SetEnabled(true);
  a.Token().SetAuthName("Token");
  a.Token().SetAuthToken("t");
  // These point at stack objects owned by this test; the copy below must come out holding null for
  // both.
  a.Token().SetJWT(&jwt);
  a.Token().SetOAuth(&oauth);

  TqzvWSAuthenticationClient_Options copy(a);  // as a new connection gets it
  EXPECT_TRUE(copy.Enabled());
  EXPECT_EQ(copy.User(), "u");
  EXPECT_EQ(copy.Password(), "p");
  EXPECT_FALSE(copy.URL().Enabled());
  EXPECT_TRUE(copy.Session().Enabled());
  EXPECT_EQ(copy.Session().ID(), "");
  EXPECT_TRUE(copy.Basic().Enabled());
  EXPECT_TRUE(copy.Token().Enabled());
  EXPECT_EQ(copy.Token().AuthName(), "Token");
  EXPECT_EQ(copy.Token().AuthToken(), "t");
  EXPECT_EQ(copy.Token().JWT(), nullptr);
  EXPECT_EQ(copy.Token().OAuth(), nullptr);

  // Assigning (the client's setter) keeps the target's own components.
  TqzvWSAuthenticationClient_Options target;
  // The target has its own JWT source before Assign. Afterwards it still holds &own, and OAuth
  // stays null even though the source held &oauth. The token string is copied.
  target.Token().SetJWT(&own);
  target.Assign(a);
  EXPECT_EQ(target.Token().JWT(), &own);
  EXPECT_EQ(target.Token().OAuth(), nullptr);
  EXPECT_EQ(target.Token().AuthToken(), "t");
}

// The load balancer defaults to disabled, with no host, port 0 and an empty server list. Entries
// use the "scheme:host:port" form that the balancer's answers also use. Clearing the source after
// the copy shows that the copy keeps its own list.
TEST(LoadBalancer, DefaultsAndCopy) {
  TqzvWSLoadBalancerClient_Options lb;
  EXPECT_FALSE(lb.Enabled());
  EXPECT_EQ(lb.Host(), "");
  EXPECT_EQ(lb.Port(), 0);
  EXPECT_TRUE(lb.Servers().empty());
  lb.Servers().push_back("wss:h:443");
  TqzvWSLoadBalancerClient_Options copy = lb;
  lb.Servers().clear();
  ASSERT_EQ(copy.Servers().size(), 1u);
  EXPECT_EQ(copy.Servers()[0], "wss:h:443");
}

// By default the certificate is verified, with depth 0, no TLS version, the OpenSSL handler and
// the 1.0 API. Changes made after the copy (clearing the ALPN list, a new SChannel cipher list)
// must not reach the copy, nested options included.
TEST(TLSOptions, DefaultsVerifyTheServerAndCopiesAreDeep) {
  TqzvWSTLS_Options t;
  EXPECT_TRUE(t.VerifyCertificate());
  EXPECT_EQ(t.VerifyDepth(), 0);
  EXPECT_EQ(t.Version(), TwsTLSVersions::tlsUndefined);
  EXPECT_EQ(t.IOHandler(), TwsTLSIOHandler::iohOpenSSL);
  EXPECT_EQ(t.OpenSSL_Options().APIVersion(), TwsOpenSSLAPI::oslAPI_1_0);
  EXPECT_EQ(t.SChannel_Options().CertStoreName(), TqzvSChannelCertStoreName::scsnMY);
  EXPECT_EQ(t.SChannel_Options().CertStorePath(), TqzvSChannelCertStorePath::scspStoreCurrentUser);
  t.SetVersion(TwsTLSVersions::tls1_3);
  t.SetRootCertFile("ca.pem");
  t.ALPNProtocols().push_back("http/1.1");
  t.SChannel_Options().SetCipherList("x");
  TqzvWSTLS_Options copy = t;
  t.ALPNProtocols().clear();
  t.SChannel_Options().SetCipherList("y");
  EXPECT_EQ(copy.Version(), TwsTLSVersions::tls1_3);
  EXPECT_EQ(copy.RootCertFile(), "ca.pem");
  EXPECT_EQ(copy.ALPNProtocols(), std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(copy.SChannel_Options().CipherList(), "x");
}

// The proxy defaults to off, type HTTP and port 8080, with no host or credentials.
TEST(ProxyOptions, ClientDefaults) {
  TqzvWSProxy_Options p;
  EXPECT_FALSE(p.Enabled());
  EXPECT_EQ(p.Host(), "");
  EXPECT_EQ(p.Port(), 8080);
  EXPECT_EQ(p.ProxyType(), TwsProxy::pxyHTTP);
  EXPECT_EQ(p.Username(), "");
  EXPECT_EQ(p.Password(), "");
}

// ClientTransport chooses RFC8441 when that switch is on, even with RFC6455 also on. RFC6455 comes
// next. With both off, it chooses Hixie76 if that draft is on, and raw TCP if it is not.
TEST(Specifications, ChooseTheConnectionsTransport) {
  TqzvWSSpecifications s;  // RFC6455 on, RFC8441 off
  EXPECT_EQ(ClientTransport(s), TwsTransport::trpRFC6455);
  s.SetRFC8441(true);
  EXPECT_EQ(ClientTransport(s), TwsTransport::trpRFC8441);
  s.SetRFC8441(false);
  s.SetRFC6455(false);
  s.Drafts().SetHixie76(false);
  EXPECT_EQ(ClientTransport(s), TwsTransport::trpTCP);
  s.Drafts().SetHixie76(true);
  EXPECT_EQ(ClientTransport(s), TwsTransport::trpHixie76);
  // The URL "tcp://..." selects raw TCP through the RFC6455 switch.
  s.Drafts().SetHixie76(false);
  s.SetRFC6455(ApplyURLRule("tcp://127.0.0.1:5000").RFC6455);
  EXPECT_EQ(ClientTransport(s), TwsTransport::trpTCP);
}

}  // namespace
}  // namespace qzv
