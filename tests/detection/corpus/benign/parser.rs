//! A tiny INI parser: sections, key = value pairs, comments with ';' or '#'.
use std::collections::BTreeMap;
use std::fmt;

#[derive(Debug, PartialEq)]
pub enum ParseError {
    MissingEquals { line: usize },
    EmptyKey { line: usize },
    UnclosedSection { line: usize },
}

impl fmt::Display for ParseError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            ParseError::MissingEquals { line } => write!(f, "line {line}: expected '='"),
            ParseError::EmptyKey { line } => write!(f, "line {line}: empty key"),
            ParseError::UnclosedSection { line } => write!(f, "line {line}: missing ']'"),
        }
    }
}

pub type Ini = BTreeMap<String, BTreeMap<String, String>>;

pub fn parse(text: &str) -> Result<Ini, ParseError> {
    let mut ini = Ini::new();
    let mut section = String::new();
    for (index, raw) in text.lines().enumerate() {
        let line = raw.trim();
        if line.is_empty() || line.starts_with(';') || line.starts_with('#') {
            continue; // ignore blank lines and comments
        }
        if let Some(rest) = line.strip_prefix('[') {
            let name = rest.strip_suffix(']').ok_or(ParseError::UnclosedSection { line: index + 1 })?;
            section = name.trim().to_string();
            continue;
        }
        let (key, value) = line.split_once('=').ok_or(ParseError::MissingEquals { line: index + 1 })?;
        let key = key.trim();
        if key.is_empty() {
            return Err(ParseError::EmptyKey { line: index + 1 });
        }
        // Later values override earlier ones, as most INI readers do.
        ini.entry(section.clone()).or_default().insert(key.to_string(), value.trim().to_string());
    }
    Ok(ini)
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn later_keys_override_previous_ones() {
        let ini = parse("[a]\nx = 1\nx = 2\n").unwrap();
        assert_eq!(ini["a"]["x"], "2");
    }

    #[test]
    fn reports_the_line_of_a_missing_bracket() {
        assert_eq!(parse("\n[oops\n"), Err(ParseError::UnclosedSection { line: 2 }));
    }
}
