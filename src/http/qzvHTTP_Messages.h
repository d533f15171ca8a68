// The fixed texts of the HTTP client and the token components (errors and event texts).
#pragma once

namespace qzv::msg {

// JWT signing.
inline constexpr char kJWTError[] = "JWT Error";
// Reason reported by the JWT Start, together with kJWTError, when Sign returns no token (the
// jwtNone algorithm).
inline constexpr char kJWTTokenEmpty[] = "JWT Token cannot be empty.";
inline constexpr char kJWTUnableToLoadPrivateKey[] = "Unable to load private key";
inline constexpr char kJWTUnableToExtractPrivateKey[] = "Unable to extract private key";
inline constexpr char kJWTUnsupportedAlgorithm[] = "Unsupported signing algorithm!";
inline constexpr char kJWTUnableToInitContext[] = "Unable to init context";
inline constexpr char kJWTUnableToUpdateContext[] = "Unable to update context with payload";
inline constexpr char kJWTUnableToGetECKey[] = "Unable to get EC Key";
inline constexpr char kJWTUnableToSignECDSA[] = "Unable to sign ECDSA";
inline constexpr char kJWTKeyCurveMismatch[] = "EC key curve does not match the algorithm";
inline constexpr char kJWTUnableToLoadPublicKey[] = "Unable to load public key";
inline constexpr char kJWTSecretTooShort[] = "The JWT secret is shorter than the digest";

// OAuth2.
inline constexpr char kOAuthAuthURLEmpty[] = "Authentication URL must not be empty.";
// This and the next text are thrown by AuthorizationStep before any state is made or browser
// opened.
inline constexpr char kOAuthTokenURLEmpty[] = "Token URL must not be empty.";
inline constexpr char kOAuthClientIdEmpty[] = "Client ID must not be empty.";
// Thrown by OpenBrowser when xdg-open cannot be spawned, cannot be waited for, or exits with a
// non-zero status.
inline constexpr char kOAuthBrowserNotOpened[] = "WebBrowser cannot be opened.";
// Two %s slots, filled in order by the redirect handler: first the state received, then the one
// expected.
inline constexpr char kOAuthStateMismatch[] = "State Value %s is different from request %s";
// Body sent back to the browser when the code exchange gets a 200.
inline constexpr char kOAuthOperationSuccessful[] =
    "The operation was successful, you can close your browser now.";
// Error code used for failures the server did not describe itself: a non-HTTPS token URL, an
// unexpected status, a thrown request or a 200 without a token.
inline constexpr char kOAuthInvalidRequest[] = "invalid_request";
// Refused before any request is sent, for both access and refresh requests.
inline constexpr char kOAuthTokenURLNotHTTPS[] = "Token URL must use https.";
// Error code for exceptions caught around a timed refresh.
inline constexpr char kOAuthTimerException[] = "TimerException";
// Reason when a 200 answer has no "access_token" member.
inline constexpr char kOAuthNoAccessToken[] = "The answer holds no access token.";

// HTTP client.
inline constexpr char kHTTPUserAgent[] = "Mozilla/5.0 (qzvWebSockets 2023.2.0)";
inline constexpr char kHTTPInvalidURL[] = "Invalid URL.";
inline constexpr char kHTTPUnsupportedScheme[] = "Unsupported URL scheme.";
inline constexpr char kHTTPBadResponse[] = "Invalid HTTP response.";
inline constexpr char kHTTPHeadersTooLarge[] = "HTTP response headers too large.";
inline constexpr char kHTTPBodyTooLarge[] = "HTTP response body too large.";
inline constexpr char kHTTPTooManyRedirects[] = "Too many redirects.";
inline constexpr char kHTTPRedirectToPlain[] = "Redirect from https to http refused.";
inline constexpr char kHTTPReadTimeout[] = "Read timed out.";
inline constexpr char kHTTPConnectionClosed[] =
    "Connection closed before the response was complete.";
inline constexpr char kHTTPProxyAddress[] = "The HTTP client's proxy host or port is not valid.";
// Two %s slots.
inline constexpr char kHTTPTokenError[] = "Error %s. %s";
inline constexpr char kHTTPTokenInvalid[] = "The token holds a line break.";

}  // namespace qzv::msg
